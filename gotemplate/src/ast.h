// The parse tree of a template, with the node kinds of Go's text/template/parse package.
// Every node knows its byte position in the template text (for error locations) and prints
// itself as Go prints nodes in error messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace varnok::gotemplate::ast {

enum class NodeType {
  kText,
  kAction,
  kBool,
  kChain,
  kCommand,
  kDot,
  kField,
  kIdentifier,
  kIf,
  kList,
  kNil,
  kNumber,
  kPipe,
  kRange,
  kString,
  kTemplate,
  kVariable,
  kWith,
  kBreak,
  kContinue,
  kElse,  // transient: only while parsing
  kEnd,   // transient: only while parsing
};

struct Node {
  Node(NodeType t, size_t p) : type(t), pos(p) {}
  virtual ~Node() = default;
  virtual void write_to(std::string& out) const = 0;
  std::string to_string() const {
    std::string out;
    write_to(out);
    return out;
  }

  NodeType type;
  size_t pos;
};
using NodePtr = std::unique_ptr<Node>;

struct ListNode final : Node {
  explicit ListNode(size_t p) : Node(NodeType::kList, p) {}
  void write_to(std::string& out) const override;
  std::vector<NodePtr> nodes;
};

struct TextNode final : Node {
  TextNode(size_t p, std::string t) : Node(NodeType::kText, p), text(std::move(t)) {}
  void write_to(std::string& out) const override { out += text; }
  std::string text;
};

struct VariableNode final : Node {
  VariableNode(size_t p, std::vector<std::string> i) : Node(NodeType::kVariable, p), ident(i) {}
  void write_to(std::string& out) const override;
  std::vector<std::string> ident;  // "$x.a.b" is {"$x", "a", "b"}
};

struct CommandNode;

struct PipeNode final : Node {
  PipeNode(size_t p, int l) : Node(NodeType::kPipe, p), line(l) {}
  void write_to(std::string& out) const override;
  int line;
  bool is_assign = false;
  std::vector<std::unique_ptr<VariableNode>> decl;
  std::vector<std::unique_ptr<CommandNode>> cmds;
};

struct ActionNode final : Node {
  ActionNode(size_t p, int l, std::unique_ptr<PipeNode> pi)
      : Node(NodeType::kAction, p), line(l), pipe(std::move(pi)) {}
  void write_to(std::string& out) const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
};

struct CommandNode final : Node {
  explicit CommandNode(size_t p) : Node(NodeType::kCommand, p) {}
  void write_to(std::string& out) const override;
  std::vector<NodePtr> args;
};

struct IdentifierNode final : Node {
  IdentifierNode(size_t p, std::string i) : Node(NodeType::kIdentifier, p), ident(std::move(i)) {}
  void write_to(std::string& out) const override { out += ident; }
  std::string ident;
};

struct DotNode final : Node {
  explicit DotNode(size_t p) : Node(NodeType::kDot, p) {}
  void write_to(std::string& out) const override { out += "."; }
};

struct NilNode final : Node {
  explicit NilNode(size_t p) : Node(NodeType::kNil, p) {}
  void write_to(std::string& out) const override { out += "nil"; }
};

struct FieldNode final : Node {
  FieldNode(size_t p, std::vector<std::string> i) : Node(NodeType::kField, p), ident(i) {}
  void write_to(std::string& out) const override;
  std::vector<std::string> ident;  // ".a.b" is {"a", "b"}
};

struct ChainNode final : Node {
  ChainNode(size_t p, NodePtr n) : Node(NodeType::kChain, p), node(std::move(n)) {}
  void write_to(std::string& out) const override;
  NodePtr node;
  std::vector<std::string> field;
};

struct BoolNode final : Node {
  BoolNode(size_t p, bool v) : Node(NodeType::kBool, p), value(v) {}
  void write_to(std::string& out) const override { out += value ? "true" : "false"; }
  bool value;
};

// A numeric literal with every interpretation that fits, as Go keeps them: the executor
// picks one by context.
struct NumberNode final : Node {
  NumberNode(size_t p, std::string t) : Node(NodeType::kNumber, p), text(std::move(t)) {}
  void write_to(std::string& out) const override { out += text; }
  bool is_int = false;
  bool is_uint = false;
  bool is_float = false;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double float_value = 0;
  std::string text;
};

struct StringNode final : Node {
  StringNode(size_t p, std::string q, std::string t)
      : Node(NodeType::kString, p), quoted(std::move(q)), text(std::move(t)) {}
  void write_to(std::string& out) const override { out += quoted; }
  std::string quoted;
  std::string text;
};

// if, range and with.
struct BranchNode final : Node {
  BranchNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  void write_to(std::string& out) const override;
  int line;
  std::unique_ptr<PipeNode> pipe;
  std::unique_ptr<ListNode> list;
  std::unique_ptr<ListNode> else_list;  // may be null
};

struct TemplateNode final : Node {
  TemplateNode(size_t p, int l, std::string n, std::unique_ptr<PipeNode> pi)
      : Node(NodeType::kTemplate, p), line(l), name(std::move(n)), pipe(std::move(pi)) {}
  void write_to(std::string& out) const override;
  int line;
  std::string name;
  std::unique_ptr<PipeNode> pipe;  // may be null
};

struct KeywordNode final : Node {  // break, continue, else, end
  KeywordNode(NodeType t, size_t p, int l) : Node(t, p), line(l) {}
  void write_to(std::string& out) const override;
  int line;
};

// The templates of one parse, by name; the unnamed top-level template is one of them.
using TreeSet = std::map<std::string, std::unique_ptr<ListNode>, std::less<>>;

// Whether a list holds nothing but white space text (Go's parse.IsEmptyTree).
bool is_empty_tree(const Node& node);

}  // namespace varnok::gotemplate::ast
