// A recursive-descent parser following Go's text/template/parse. Errors unwind to
// parse_templates() as an internal exception (never beyond it), like the panics Go uses.
#include "parser.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "lexer.h"
#include "stack_guard.h"
#include "strconv.h"
#include "varnok/gotemplate/engine.h"
#include "varnok/text/concat.h"

namespace varnok::gotemplate {
namespace {

using ast::NodePtr;
using ast::NodeType;

// Builds syntax trees from the lexer's items by recursive descent and stores them by template name
// in the caller's tree set. The top loop takes text, actions and definitions; control constructs
// recurse through item_list() for their bodies, while pipelines go down through command(),
// parse_operand() and term(), which returns to pipeline() for parentheses. These methods share a
// small pushback buffer of items, the list of visible variables and the counters for range and
// nesting depth. Any failure throws this type, and parse_templates() turns it into a status.
struct ParseFailure {
  std::string message;
};

class Parser {
 public:
  // Keeps views of the name and text and a reference to has_function, so all of them have to
  // outlive the parser.
  Parser(std::string_view name, std::string_view text,
         const std::function<bool(std::string_view)>& has_function, ast::TreeSet* trees)
      : name_(name), lexer_(text), has_function_(has_function), trees_(trees) {
    lexer_.set_break_ok(!has_function("break"));
    lexer_.set_continue_ok(!has_function("continue"));
  }

  void parse() {
    vars_ = {"$"};
    auto root = std::make_unique<ast::ListNode>(peek().pos);
    while (peek().type != ItemType::kEof) {
      if (peek().type == ItemType::kLeftDelim) {
        // Copied out because the next read overwrites the buffer slot it sits in.
        Item delim = next();
        // Definitions are recognized only here, at the top level. Inside a body "define" reaches
        // the pipeline code and is reported as unexpected.
        if (next_non_space().type == ItemType::kDefine) {
          parse_definition();
          continue;
        }
        // Puts the delimiter back in front of the item just read; spaces between the two are gone,
        // which action() would skip anyway.
        backup2(std::move(delim));
      }
      NodePtr n = text_or_action();
      // At the top level no construct is open that an end or else could belong to.
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        errorf("unexpected " + n->to_string());
      }
      root->nodes.push_back(std::move(n));
    }
    // Stored after the definitions found in the same text, so add() also compares the main
    // template with those.
    add(std::string(name_), std::move(root));
  }

 private:
  // --- tokens (Go's three-item look-ahead buffer) --------------------------------------------
  const Item& next() {
    if (peek_count_ > 0) {
      --peek_count_;
    } else {
      token_[0] = lexer_.next_item();
    }
    return token_[peek_count_];
  }
  // Works because the item last returned still sits in token_[peek_count_].
  void backup() { ++peek_count_; }
  void backup2(Item t1) {
    token_[1] = std::move(t1);
    peek_count_ = 2;
  }
  // Arguments run from oldest to newest: t2 comes out first, then t1, then what is already in
  // token_[0].
  void backup3(Item t2, Item t1) {
    token_[1] = std::move(t1);
    token_[2] = std::move(t2);
    peek_count_ = 3;
  }
  const Item& peek() {
    if (peek_count_ > 0) return token_[peek_count_ - 1];
    peek_count_ = 1;
    token_[0] = lexer_.next_item();
    return token_[0];
  }
  Item next_non_space() {
    for (;;) {
      const Item& token = next();
      if (token.type != ItemType::kSpace) return token;
    }
  }
  // Drops the spaces it passes for good. Where a space separates arguments, use peek() or save the
  // space first, as pipeline() does.
  Item peek_non_space() {
    Item token = next_non_space();
    backup();
    return token;
  }

  // --- errors ---------------------------------------------------------------------------------
  [[noreturn]] void errorf(const std::string& message) {
    throw ParseFailure{text::concat("template: ", name_, ":", token_[0].line, ": ", message)};
  }

  // Lexical errors surface here, when the parser reaches the error item, and keep their own
  // message in place of the context.
  [[noreturn]] void unexpected(const Item& token, std::string_view context) {
    if (token.type == ItemType::kError) {
      std::string extra;
      // The start of the action is added only when it lies on another line than the error.
      if (action_line_ != 0 && action_line_ != token.line) {
        extra = text::concat(" in action started at ", name_, ":", action_line_);
        // Avoids saying "action" twice: "unclosed action" becomes "unclosed action started at
        // t:3", not "unclosed action in action started at t:3".
        if (token.message.ends_with(" action")) extra = extra.substr(sizeof(" in action") - 1);
      }
      errorf(token.message + extra);
    }
    errorf(text::concat("unexpected ", item_to_string(token), " in ", context));
  }

  Item expect(ItemType expected, std::string_view context) {
    Item token = next_non_space();
    if (token.type != expected) unexpected(token, context);
    return token;
  }

  Item expect_one_of(ItemType a, ItemType b, std::string_view context) {
    Item token = next_non_space();
    if (token.type != a && token.type != b) unexpected(token, context);
    return token;
  }

  // Bounds the recursion of nested constructs; see kMaxParseDepth.
  class DepthScope {
   public:
    DepthScope(Parser* parser, std::string_view what) : parser_(parser) {
      // If this throws, the destructor does not run and depth_ stays raised, which has no effect
      // because the failure ends the parse.
      if (++parser_->depth_ > kMaxParseDepth || parser_->guard_.exhausted()) {
        parser_->errorf(std::string(what));
      }
    }
    ~DepthScope() { --parser_->depth_; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;

   private:
    Parser* parser_;
  };

  // --- templates ------------------------------------------------------------------------------
  void add(std::string name, std::unique_ptr<ast::ListNode> root) {
    auto it = trees_->find(name);
    if (it == trees_->end() || ast::is_empty_tree(*it->second)) {
      (*trees_)[name] = std::move(root);
      return;
    }
    if (!ast::is_empty_tree(*root)) {
      errorf("template: multiple definition of template " + strconv::quote(name));
    }
  }

  std::string unquote_or_fail(const Item& token) {
    auto s = strconv::unquote(token.val);
    if (!s) errorf("invalid syntax");
    return *std::move(s);
  }

  // A fresh variable scope and range depth, as a new parse tree in Go has.
  struct TreeScope {
    // The body of a definition or block sees only "$", and a break in it cannot refer to a range
    // around it. The destructor restores the outer state, also when a failure unwinds.
    explicit TreeScope(Parser* p)
        : parser(p), vars(std::exchange(p->vars_, {"$"})), range_depth(p->range_depth_) {
      p->range_depth_ = 0;
    }
    ~TreeScope() {
      parser->vars_ = std::move(vars);
      parser->range_depth_ = range_depth;
    }
    Parser* parser;
    std::vector<std::string> vars;
    int range_depth;
  };

  // Starts after "{{define" has been consumed and reads through the matching end.
  void parse_definition() {
    constexpr std::string_view kContext = "define clause";
    TreeScope scope(this);
    const Item name_token = expect_one_of(ItemType::kString, ItemType::kRawString, kContext);
    std::string name = unquote_or_fail(name_token);
    expect(ItemType::kRightDelim, kContext);
    auto [root, end] = item_list();
    // item_list() stops at an else as well, which a definition cannot have.
    if (end->type != NodeType::kEnd) {
      errorf(text::concat("unexpected ", end->to_string(), " in ", kContext));
    }
    add(std::move(name), std::move(root));
  }

  // Returns the list together with the end or else node that stopped it, already consumed, and
  // leaves it to the caller to decide whether that node is allowed. Running out of input is an
  // error, since an enclosing construct is still open.
  std::pair<std::unique_ptr<ast::ListNode>, NodePtr> item_list() {
    auto list = std::make_unique<ast::ListNode>(peek_non_space().pos);
    while (peek_non_space().type != ItemType::kEof) {
      NodePtr n = text_or_action();
      if (n->type == NodeType::kEnd || n->type == NodeType::kElse) {
        return {std::move(list), std::move(n)};
      }
      list->nodes.push_back(std::move(n));
    }
    errorf("unexpected EOF");
  }

  NodePtr text_or_action() {
    Item token = next_non_space();
    switch (token.type) {
      case ItemType::kText:
        return std::make_unique<ast::TextNode>(token.pos, std::string(token.val));
      case ItemType::kLeftDelim: {
        // Remembered for unexpected(), and zero again once the action has been read.
        action_line_ = token.line;
        NodePtr n = action();
        action_line_ = 0;
        return n;
      }
      default:
        unexpected(token, "input");
    }
  }

  // Starts after "{{". Apart from an else followed by if or with, each branch consumes the closing
  // delimiter; control constructs read on through their end.
  NodePtr action() {
    Item token = next_non_space();
    switch (token.type) {
      case ItemType::kBlock:
        return block_control();
      case ItemType::kBreak:
      case ItemType::kContinue:
        return loop_control(token);
      case ItemType::kElse:
        return else_control();
      case ItemType::kEnd:
        return end_control();
      case ItemType::kIf:
        return parse_control(NodeType::kIf, "if");
      case ItemType::kRange:
        return parse_control(NodeType::kRange, "range");
      case ItemType::kTemplate:
        return template_control();
      case ItemType::kWith:
        return parse_control(NodeType::kWith, "with");
      default:
        break;
    }
    backup();
    const Item& first = peek();
    // Taken before pipeline() runs, because first refers to a buffer slot that the pipeline
    // overwrites and the order of evaluating arguments is not fixed.
    const size_t pos = first.pos;
    const int line = first.line;
    return std::make_unique<ast::ActionNode>(pos, line, pipeline("command", ItemType::kRightDelim));
  }

  NodePtr loop_control(const Item& keyword) {
    const bool is_break = keyword.type == ItemType::kBreak;
    const std::string_view name = is_break ? "{{break}}" : "{{continue}}";
    Item token = next_non_space();
    if (token.type != ItemType::kRightDelim) unexpected(token, name);
    // range_depth_ counts only ranges whose body is being read in the current tree.
    if (range_depth_ == 0) errorf(text::concat(name, " outside {{range}}"));
    return std::make_unique<ast::KeywordNode>(is_break ? NodeType::kBreak : NodeType::kContinue,
                                              keyword.pos, keyword.line);
  }

  NodePtr else_control() {
    const Item peeked = peek_non_space();
    // "{{else if ...}}" and "{{else with ...}}" leave the keyword pending for parse_control.
    if (peeked.type == ItemType::kIf || peeked.type == ItemType::kWith) {
      return std::make_unique<ast::KeywordNode>(NodeType::kElse, peeked.pos, peeked.line);
    }
    const Item token = expect(ItemType::kRightDelim, "else");
    return std::make_unique<ast::KeywordNode>(NodeType::kElse, token.pos, token.line);
  }

  NodePtr end_control() {
    const Item token = expect(ItemType::kRightDelim, "end");
    return std::make_unique<ast::KeywordNode>(NodeType::kEnd, token.pos, token.line);
  }

  NodePtr parse_control(NodeType type, std::string_view context) {
    DepthScope depth(this, "max nesting depth exceeded");
    // Saved before the pipeline, so variables declared in the control clause itself also go out of
    // scope at the end.
    const size_t saved_vars = vars_.size();
    auto pipe = pipeline(context, ItemType::kRightDelim);
    // Raised only for the body. A break in the else part of a range is therefore an error unless
    // another range encloses it.
    if (type == NodeType::kRange) ++range_depth_;
    auto [list, next_node] = item_list();
    if (type == NodeType::kRange) --range_depth_;
    std::unique_ptr<ast::ListNode> else_list;
    if (next_node->type == NodeType::kElse) {
      // An else-if becomes a nested branch as the sole node of the else list, and that inner call
      // consumes the one end they share. "{{if a}}x{{else if b}}y{{end}}" gives an if whose else
      // list holds the second if. Each link adds one nesting level. The keyword must match the
      // construct: "{{if a}}x{{else with b}}" falls to the last case and fails on "with".
      if (type == NodeType::kIf && peek().type == ItemType::kIf) {
        next();
        else_list = std::make_unique<ast::ListNode>(next_node->pos);
        else_list->nodes.push_back(parse_control(NodeType::kIf, "if"));
      } else if (type == NodeType::kWith && peek().type == ItemType::kWith) {
        next();
        else_list = std::make_unique<ast::ListNode>(next_node->pos);
        else_list->nodes.push_back(parse_control(NodeType::kWith, "with"));
      } else {
        auto [elses, end] = item_list();
        if (end->type != NodeType::kEnd) errorf("expected end; found " + end->to_string());
        else_list = std::move(elses);
      }
    }
    // Drops what the clause, body and else part declared, so "$x" declared inside an if is
    // undefined after its end.
    vars_.resize(saved_vars);
    auto node = std::make_unique<ast::BranchNode>(type, pipe->pos, pipe->line);
    node->pipe = std::move(pipe);
    node->list = std::move(list);
    node->else_list = std::move(else_list);
    return node;
  }

  std::string parse_template_name(const Item& token, std::string_view context) {
    if (token.type != ItemType::kString && token.type != ItemType::kRawString) {
      unexpected(token, context);
    }
    return unquote_or_fail(token);
  }

  // Defines a template and calls it on the spot: the body goes into the tree set under the name,
  // and the node returned is an ordinary template call. The pipeline is required, unlike in a
  // template clause.
  NodePtr block_control() {
    constexpr std::string_view kContext = "block clause";
    DepthScope depth(this, "max nesting depth exceeded");
    const Item token = next_non_space();
    std::string name = parse_template_name(token, kContext);
    // Read before the new scope opens, so the argument can use the surrounding variables although
    // the body cannot.
    auto pipe = pipeline(kContext, ItemType::kRightDelim);
    {
      TreeScope scope(this);
      auto [root, end] = item_list();
      if (end->type != NodeType::kEnd) {
        errorf(text::concat("unexpected ", end->to_string(), " in ", kContext));
      }
      add(name, std::move(root));
    }
    return std::make_unique<ast::TemplateNode>(token.pos, token.line, std::move(name),
                                               std::move(pipe));
  }

  NodePtr template_control() {
    constexpr std::string_view kContext = "template clause";
    const Item token = next_non_space();
    std::string name = parse_template_name(token, kContext);
    // Stays null for "{{template "x"}}", which passes no argument.
    std::unique_ptr<ast::PipeNode> pipe;
    if (next_non_space().type != ItemType::kRightDelim) {
      backup();
      pipe = pipeline(kContext, ItemType::kRightDelim);
    }
    return std::make_unique<ast::TemplateNode>(token.pos, token.line, std::move(name),
                                               std::move(pipe));
  }

  // --- pipelines ------------------------------------------------------------------------------
  std::unique_ptr<ast::PipeNode> pipeline(std::string_view context, ItemType end) {
    const Item first = peek_non_space();
    auto pipe = std::make_unique<ast::PipeNode>(first.pos, first.line);
    // Declarations or assignments: "$x :=", "$x =", and in range "$i, $x :=".
    for (;;) {
      const Item v = peek_non_space();
      if (v.type != ItemType::kVariable) break;
      next();
      // Kept because a space after the variable has meaning if this turns out not to be a
      // declaration.
      Item after_variable = peek();
      const Item following = peek_non_space();
      if (following.type == ItemType::kAssign || following.type == ItemType::kDeclare) {
        pipe->is_assign = following.type == ItemType::kAssign;
        next_non_space();
        pipe->decl.push_back(std::make_unique<ast::VariableNode>(
            v.pos, std::vector<std::string>{std::string(v.val)}));
        // Added for "=" as well as ":=". A repeated name does no harm, since use_var() only asks
        // whether the name is present.
        vars_.emplace_back(v.val);
        break;
      }
      if (following.type == ItemType::kChar && following.val == ",") {
        next_non_space();
        pipe->decl.push_back(std::make_unique<ast::VariableNode>(
            v.pos, std::vector<std::string>{std::string(v.val)}));
        vars_.emplace_back(v.val);
        // Only range takes two variables. "with $a, $b := x" and a third variable in range both
        // end in the error for too many declarations, while "range $i, 3" fails because no
        // variable follows the comma.
        if (context == "range" && pipe->decl.size() < 2) {
          const ItemType t = peek_non_space().type;
          if (t == ItemType::kVariable || t == ItemType::kRightDelim ||
              t == ItemType::kRightParen) {
            continue;  // the second variable of a range
          }
          errorf("range can only initialize variables");
        }
        errorf(text::concat("too many declarations in ", context));
      }
      if (after_variable.type == ItemType::kSpace) {
        // Puts back all three items, so "$x .y" stays two arguments; without the space it would
        // read as the field "$x.y".
        backup3(v, std::move(after_variable));
      } else {
        backup2(v);
      }
      break;
    }
    for (;;) {
      Item token = next_non_space();
      if (token.type == end) {
        check_pipeline(*pipe, context);
        return pipe;
      }
      switch (token.type) {
        case ItemType::kBool:
        case ItemType::kCharConstant:
        case ItemType::kComplex:
        case ItemType::kDot:
        case ItemType::kField:
        case ItemType::kIdentifier:
        case ItemType::kNumber:
        case ItemType::kNil:
        case ItemType::kRawString:
        case ItemType::kString:
        case ItemType::kVariable:
        case ItemType::kLeftParen:
          backup();
          pipe->cmds.push_back(command());
          break;
        default:
          unexpected(token, context);
      }
    }
  }

  void check_pipeline(const ast::PipeNode& pipe, std::string_view context) {
    if (pipe.cmds.empty()) errorf(text::concat("missing value for ", context));
    // Starts at the second command, because the first may be a plain value while later ones
    // receive the previous result and must be able to take it. Stages are reported from 1, so "1 |
    // 2" fails at stage 2. args[0] exists because command() rejects empty commands.
    for (size_t i = 1; i < pipe.cmds.size(); ++i) {
      switch (pipe.cmds[i]->args[0]->type) {
        case NodeType::kBool:
        case NodeType::kDot:
        case NodeType::kNil:
        case NodeType::kNumber:
        case NodeType::kString:
          errorf(text::concat("non executable command in pipeline stage ", i + 1));
        default:
          break;
      }
    }
  }

  // Collects operands separated by spaces up to a pipe or a closing item. In "a b | c" the space
  // after b leads to one more round, where parse_operand() returns null at the pipe and the
  // command ends.
  std::unique_ptr<ast::CommandNode> command() {
    auto cmd = std::make_unique<ast::CommandNode>(peek_non_space().pos);
    for (;;) {
      peek_non_space();
      if (NodePtr operand = parse_operand()) cmd->args.push_back(std::move(operand));
      const Item& token = next();
      if (token.type == ItemType::kSpace) continue;
      if (token.type == ItemType::kRightDelim || token.type == ItemType::kRightParen) {
        // Left for pipeline() to judge as its end; a pipe is consumed here instead. Anything else,
        // such as two strings with no space between, is an error.
        backup();
      } else if (token.type != ItemType::kPipe) {
        unexpected(Item(token), "operand");
      }
      break;
    }
    if (cmd->args.empty()) errorf("empty command");
    return cmd;
  }

  NodePtr parse_operand() {
    NodePtr node = term();
    if (!node) return nullptr;
    // Uses peek(), not peek_non_space(): a field belongs to the operand only when it follows
    // directly.
    if (peek().type == ItemType::kField) {
      auto chain = std::make_unique<ast::ChainNode>(peek().pos, nullptr);
      while (peek().type == ItemType::kField) chain->field.emplace_back(next().val.substr(1));
      // Fields and variables absorb the names that follow, so ".a.b" is one node with two names.
      // Literals, nil and dot have no fields to select, and other operands, such as a
      // parenthesized pipeline, are wrapped in the chain node.
      switch (node->type) {
        case NodeType::kField: {
          auto& field = static_cast<ast::FieldNode&>(*node);
          for (auto& f : chain->field) field.ident.push_back(std::move(f));
          field.pos = chain->pos;
          return node;
        }
        case NodeType::kVariable: {
          auto& variable = static_cast<ast::VariableNode&>(*node);
          for (auto& f : chain->field) variable.ident.push_back(std::move(f));
          variable.pos = chain->pos;
          return node;
        }
        case NodeType::kBool:
        case NodeType::kString:
        case NodeType::kNumber:
        case NodeType::kNil:
        case NodeType::kDot:
          errorf("unexpected . after term " + strconv::quote(node->to_string()));
        default:
          chain->node = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Returns null, with the item put back, when no operand starts here; command() then deals with
  // it as a separator or an error.
  NodePtr term() {
    Item token = next_non_space();
    switch (token.type) {
      case ItemType::kIdentifier:
        // Unknown function names fail at parse time, before any template runs.
        if (!has_function_(token.val)) {
          errorf("function " + strconv::quote(token.val) + " not defined");
        }
        return std::make_unique<ast::IdentifierNode>(token.pos, std::string(token.val));
      case ItemType::kDot:
        return std::make_unique<ast::DotNode>(token.pos);
      case ItemType::kNil:
        return std::make_unique<ast::NilNode>(token.pos);
      case ItemType::kVariable:
        return use_var(token.pos, token.val);
      case ItemType::kField:
        return std::make_unique<ast::FieldNode>(
            token.pos, std::vector<std::string>{std::string(token.val.substr(1))});
      case ItemType::kBool:
        return std::make_unique<ast::BoolNode>(token.pos, token.val == "true");
      case ItemType::kCharConstant:
      case ItemType::kComplex:
      case ItemType::kNumber:
        return new_number(token);
      case ItemType::kLeftParen: {
        DepthScope depth(this, "max expression depth exceeded");
        return pipeline("parenthesized pipeline", ItemType::kRightParen);
      }
      case ItemType::kString:
      case ItemType::kRawString: {
        std::string text = unquote_or_fail(token);
        // Keeps both the quoted source text and its decoded value.
        return std::make_unique<ast::StringNode>(token.pos, std::string(token.val),
                                                 std::move(text));
      }
      default:
        backup();
        return nullptr;
    }
  }

  NodePtr use_var(size_t pos, std::string_view name) {
    std::vector<std::string> ident;
    for (size_t start = 0;;) {
      const size_t dot = name.find('.', start);
      // The first name keeps its '$'. When no dot is left the length runs past the end, and substr
      // cuts it to the rest of the name.
      ident.emplace_back(name.substr(start, dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    for (const auto& v : vars_) {
      if (v == ident[0]) return std::make_unique<ast::VariableNode>(pos, std::move(ident));
    }
    errorf("undefined variable " + strconv::quote(ident[0]));
  }

  // Marks each numeric kind that can hold the constant, so that one literal may serve as several
  // types. "1" is int, uint and float, "-1" is int and float, and "1.5" is float only.
  NodePtr new_number(const Item& token) {
    const std::string_view text = token.val;
    auto n = std::make_unique<ast::NumberNode>(token.pos, std::string(text));
    if (token.type == ItemType::kCharConstant) {
      auto c = strconv::unquote_char(text.substr(1), text[0]);
      if (!c) errorf("invalid syntax");
      // The tail is what follows the first character, so it has to be just the closing quote: 'ab'
      // leaves "b'" and is rejected.
      if (c->tail != "'") errorf("malformed character constant: " + std::string(text));
      n->is_int = n->is_uint = n->is_float = true;
      n->int_value = c->value;
      n->uint_value = c->value;
      n->float_value = c->value;
      return n;
    }
    // The suffix test is needed because the lexer marks "2i" as a plain number and only forms such
    // as "1+2i" as complex.
    if (token.type == ItemType::kComplex || text.ends_with('i')) {
      // Go would make a complex128 constant; the value model has no complex numbers.
      errorf("complex constants are not supported: " + std::string(text));
    }
    if (auto u = strconv::parse_uint(text)) {
      n->is_uint = true;
      n->uint_value = *u;
    }
    if (auto i = strconv::parse_int(text)) {
      n->is_int = true;
      n->int_value = *i;
      // Negative zero fits an unsigned type although its text carries a sign.
      if (*i == 0) n->is_uint = true;  // -0
    }
    if (n->is_int) {
      n->is_float = true;
      n->float_value = static_cast<double>(n->int_value);
    } else if (n->is_uint) {
      n->is_float = true;
      n->float_value = static_cast<double>(n->uint_value);
    } else if (auto f = strconv::parse_float(text)) {
      // Parsed as a float but looks like an integer: an integer too large for 64 bits.
      if (text.find_first_of(".eEpP") == std::string_view::npos) {
        errorf("integer overflow: " + strconv::quote(text));
      }
      n->is_float = true;
      n->float_value = *f;
      constexpr double kTwoTo63 = 9223372036854775808.0;
      constexpr double kTwoTo64 = 18446744073709551616.0;
      // The range test comes first because converting an out-of-range double to an integer is
      // undefined. The upper bound is exclusive, as 2^63 itself does not fit int64_t. Converting
      // back then shows whether a fraction was lost: "1e3" becomes the integer 1000, while "1e19"
      // is too large here but fits the unsigned case below.
      if (*f >= -kTwoTo63 && *f < kTwoTo63 && static_cast<double>(static_cast<int64_t>(*f)) == *f) {
        n->is_int = true;
        n->int_value = static_cast<int64_t>(*f);
      }
      if (*f >= 0 && *f < kTwoTo64 && static_cast<double>(static_cast<uint64_t>(*f)) == *f) {
        n->is_uint = true;
        n->uint_value = static_cast<uint64_t>(*f);
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) {
      errorf("illegal number syntax: " + strconv::quote(text));
    }
    return n;
  }

  std::string_view name_;
  Lexer lexer_;
  // A reference to the caller's object, valid for the length of the parse_templates() call.
  const std::function<bool(std::string_view)>& has_function_;
  ast::TreeSet* trees_;
  std::array<Item, 3> token_;
  int peek_count_ = 0;
  // Names visible at this point, innermost last; "$" is present in every scope.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  int action_line_ = 0;
  int depth_ = 0;
  StackGuard guard_;
};

}  // namespace

// The message of a failure already carries the template name and line. Trees are stored as each
// definition completes, so after an error the set still holds those finished before it.
absl::Status parse_templates(std::string_view name, std::string_view text,
                             const std::function<bool(std::string_view)>& has_function,
                             ast::TreeSet* trees) {
  try {
    Parser parser(name, text, has_function, trees);
    parser.parse();
  } catch (const ParseFailure& failure) {
    return absl::InvalidArgumentError(failure.message);
  }
  return absl::OkStatus();
}

}  // namespace varnok::gotemplate
