// How parse-tree nodes print themselves, in the form Go's error messages show them.
#include "ast.h"

#include "strconv.h"

namespace varnok::gotemplate::ast {

void ListNode::write_to(std::string& out) const {
  for (const auto& node : nodes) node->write_to(out);
}

// The first element already carries its "$", so a dot goes only between elements: {"$x", "a"}
// prints "$x.a". A field node instead puts a dot before each name.
void VariableNode::write_to(std::string& out) const {
  for (size_t i = 0; i < ident.size(); ++i) {
    if (i > 0) out += '.';
    out += ident[i];
  }
}

// Writes no braces or parentheses of its own; the enclosing node adds those that its context
// needs.
void PipeNode::write_to(std::string& out) const {
  if (!decl.empty()) {
    for (size_t i = 0; i < decl.size(); ++i) {
      if (i > 0) out += ", ";
      decl[i]->write_to(out);
    }
    out += is_assign ? " = " : " := ";
  }
  for (size_t i = 0; i < cmds.size(); ++i) {
    if (i > 0) out += " | ";
    cmds[i]->write_to(out);
  }
}

void ActionNode::write_to(std::string& out) const {
  out += "{{";
  pipe->write_to(out);
  out += "}}";
}

void CommandNode::write_to(std::string& out) const {
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    // A pipe used as an argument needs its parentheses back: without them "f (g 1)" would print as
    // "f g 1", which reads as one call with two arguments.
    if (args[i]->type == NodeType::kPipe) {
      out += '(';
      args[i]->write_to(out);
      out += ')';
    } else {
      args[i]->write_to(out);
    }
  }
}

void FieldNode::write_to(std::string& out) const {
  for (const auto& id : ident) {
    out += '.';
    out += id;
  }
}

void ChainNode::write_to(std::string& out) const {
  // Parentheses make the fields apply to the result of the whole pipe: "(f 1).a", not "f 1.a".
  if (node->type == NodeType::kPipe) {
    out += '(';
    node->write_to(out);
    out += ')';
  } else {
    node->write_to(out);
  }
  for (const auto& f : field) {
    out += '.';
    out += f;
  }
}

void BranchNode::write_to(std::string& out) const {
  out += "{{";
  out += type == NodeType::kIf ? "if" : type == NodeType::kRange ? "range" : "with";
  out += ' ';
  pipe->write_to(out);
  out += "}}";
  list->write_to(out);
  // Tests for null, not for emptiness, so an else branch with no content still prints its
  // "{{else}}".
  if (else_list) {
    out += "{{else}}";
    else_list->write_to(out);
  }
  out += "{{end}}";
}

void TemplateNode::write_to(std::string& out) const {
  out += "{{template ";
  out += strconv::quote(name);
  if (pipe) {
    out += ' ';
    pipe->write_to(out);
  }
  out += "}}";
}

void KeywordNode::write_to(std::string& out) const {
  switch (type) {
    case NodeType::kBreak:
      out += "{{break}}";
      break;
    case NodeType::kContinue:
      out += "{{continue}}";
      break;
    case NodeType::kElse:
      out += "{{else}}";
      break;
    default:
      out += "{{end}}";
      break;
  }
}

// Recurses through nested lists and stops at the first child that isn't empty. A list without
// nodes and a zero-length text both count as empty; an action never does, even if it would render
// nothing.
bool is_empty_tree(const Node& node) {
  switch (node.type) {
    case NodeType::kList:
      for (const auto& child : static_cast<const ListNode&>(node).nodes) {
        if (!is_empty_tree(*child)) return false;
      }
      return true;
    case NodeType::kText: {
      const auto& text = static_cast<const TextNode&>(node).text;
      return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    }
    default:
      return false;
  }
}

}  // namespace varnok::gotemplate::ast
