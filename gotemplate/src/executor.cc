// The tree walker: pipelines, fields, variables, function calls and control structures as
// Go's text/template/exec.go evaluates them. Execution errors unwind to execute_program() as
// an internal exception (never beyond it), like the panics Go uses.
#include "executor.h"

#include <algorithm>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "builtins.h"
#include "fmt.h"
#include "stack_guard.h"
#include "strconv.h"
#include "unicode.h"
#include "varnok/text/concat.h"

namespace varnok::gotemplate {
namespace {

using ast::NodeType;
using NodeList = std::span<const ast::NodePtr>;

// Walks a parsed template tree and appends its text to one output buffer, charging time and memory
// to a Budget on the way. execute_program() builds one Executor per run and turns whatever it
// throws into a status. walk() dispatches on statement nodes and calls itself for nested lists;
// eval_pipeline() computes values through eval_command(), eval_function() and eval_call(), and
// these come back to eval_pipeline() for parenthesized arguments. All of them share the variable
// stack, the current node used for error positions, and the budget, which must be checked after
// each charge.
struct ExecFailure {
  std::string message;
};

// Thrown when the caller's stop check answers true, or its memory limit refuses a charge;
// unwinds like ExecFailure.
struct ExecStopped {};
struct ExecOutOfMemory {};

// A value as the executor holds it. `boxed` marks a value read out of a container, which Go
// holds as an interface{} and names "interface {}" in errors.
struct Operand {
  // Both "no value" (a missing map key, an absent pipeline) and nil can sit here; they behave
  // differently in eval_field() and validate_type().
  Value value;
  // Set for map entries, object fields and range elements. A value that has passed through
  // eval_pipeline() loses the mark, because that returns a bare Value.
  bool boxed = false;
};

// How a walked node ended. Break and continue travel up through lists and if/with nodes until the
// nearest walk_range() consumes them.
enum class Flow { kNormal, kBreak, kContinue };

std::string_view arg_type_name(ArgType t) {
  switch (t) {
    case ArgType::kString:
      return "string";
    case ArgType::kInt:
      return "int";
    case ArgType::kAny:
      return "interface {}";
    case ArgType::kValue:
      return "reflect.Value";
  }
  return "";
}

// Printing and the call built-in treat the two kinds of absence alike; code that must tell them
// apart tests them separately.
bool is_nil_like(const Value& v) { return v.is_no_value() || v.is_nil(); }

// The type Go would name in "wrong type" and "can't evaluate field" errors.
std::string type_name(const Operand& o) {
  // The box hides the real type: a string read out of a map is named "interface {}", while the
  // same string written as a literal is named by its own type.
  if (o.boxed || o.value.is_nil()) return "interface {}";
  return fmt::go_type_name(o.value);
}

// Good for a single run: a thrown error leaves vars_, template_name_ and template_depth_ as they
// were at the throw, and nothing resets them.
class Executor {
 public:
  Executor(const Program& program, const FunctionTable& functions, const StopCheck& should_stop,
           MemoryLimit* memory)
      : program_(program), functions_(functions), budget_(should_stop, memory), out_(budget_) {}

  std::string run(const Value& dot) {
    const auto main = program_.trees.find(program_.name);
    if (main == program_.trees.end()) {
      errorf(strconv::quote(program_.name) + " is an incomplete or empty template");
    }
    template_name_ = program_.name;
    // "$" is the bottom entry of the stack and the marks used for trimming are taken above it, so
    // it stays visible throughout the template.
    vars_.push_back({"$", Operand{dot}});
    walk(Operand{dot}, *main->second);
    // The output's charge ends here: the caller holds the text from now on.
    Charge output;
    return out_.take(&output);
  }

 private:
  struct Variable {
    std::string_view name;
    Operand value;
  };

  // --- errors ---------------------------------------------------------------------------------
  void at(const ast::Node& node) { node_ = &node; }

  // Being noreturn lets value-returning functions end in errorf(), and lets switch cases that call
  // it stand without a break. The position comes from the node last given to at(), so callers set
  // that before anything that can fail.
  [[noreturn]] void errorf(const std::string& message) const {
    // No node has been visited yet, as when run() finds no main tree, so there is no position to
    // give.
    if (node_ == nullptr) {
      throw ExecFailure{text::concat("template: ", template_name_, ": ", message)};
    }
    const std::string_view text = program_.text;
    const size_t pos = std::min(node_->pos, text.size());
    const std::string_view before = text.substr(0, pos);
    const size_t last_newline = before.rfind('\n');
    const size_t column = last_newline == std::string_view::npos ? pos : pos - last_newline - 1;
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    std::string context = node_->to_string();
    // Bytes decide whether the context is shortened, runes decide where, so a multi-byte character
    // is never split. A context of 25 ASCII characters keeps its first 20 and gains "...".
    if (context.size() > 20) {
      size_t end = 0;
      for (int runes = 0; runes < 20 && end < context.size(); ++runes) {
        end += unicode::decode_rune(std::string_view(context).substr(end)).width;
      }
      context = context.substr(0, end) + "...";
    }
    throw ExecFailure{text::concat("template: ", program_.name, ":", line, ":", column,
                                   ": executing ", strconv::quote(template_name_), " at <", context,
                                   ">: ", message)};
  }

  // Called on entry to if/with, range, template and pipeline evaluation, the places through which
  // nesting grows the native stack. A new recursive construct needs the call too.
  void check_depth() const {
    if (guard_.exhausted()) errorf("exceeded maximum nesting depth");
  }

  void write(std::string_view s) {
    // Tested before appending, so the output never passes the limit; text that lands exactly on it
    // is accepted.
    if (out_.size() + s.size() > kMaxOutputBytes) {
      errorf(text::concat("output exceeds ", kMaxOutputBytes, " bytes"));
    }
    out_ += s;
    check_budget();
  }

  // Turns the budget's recorded failure into an exception. It has to run after anything that may
  // charge and before the result is used. A stop takes precedence over a refused charge.
  void check_budget() const {
    if (budget_.stopped()) throw ExecStopped{};
    if (budget_.refused()) throw ExecOutOfMemory{};
  }

  // Charges a value that a function without a budget built, for as long as it lives. Its
  // strings of kSharedStringBytes and more are shared, so what the function returned of its
  // arguments is not new: it is not charged again.
  Value hold(Value result, std::span<const Value> args) {
    const size_t bytes = footprint(result);
    // Zero covers scalars, short strings and empty containers; those and shared results go back
    // without a charge.
    if (bytes == 0 || shares_storage(result, args)) return result;
    std::optional<Charge> charge = budget_.charge(bytes);
    // Must come before the dereference below: a refused charge leaves the optional empty, and this
    // throws in that case.
    check_budget();
    // The charge travels with the value, so the memory is given back when the value goes and not
    // at the end of the run.
    return Value::with_charge(std::move(result), *std::move(charge));
  }

  // Estimates only the storage a result adds on its own; it does not descend into nested
  // containers.
  static size_t footprint(const Value& v) {
    switch (v.kind()) {
      case Kind::kString:
        // A short string is not worth a charge: only so many are alive at once outside the
        // maps and arrays, whose entries are charged for them.
        return v.as_string().size() < Value::kSharedStringBytes ? 0 : v.as_string().size();
      case Kind::kMap:
        return entries_footprint(v.as_map().size(), v.as_map(),
                                 [](const auto& entry) -> const Value& { return entry.second; });
      case Kind::kArray:
        return entries_footprint(v.as_array().size(), v.as_array(),
                                 [](const Value& item) -> const Value& { return item; });
      default:
        return 0;
    }
  }

  // Entries, and their own strings: nested maps and arrays are shared, not copied.
  template <class Entries, class ValueOf>
  static size_t entries_footprint(size_t count, const Entries& entries, ValueOf value_of) {
    // An array of three 5-byte strings comes to 3 * kEntryBytes + 15. Strings of
    // kSharedStringBytes or more add nothing here beyond their entry, since their storage is
    // shared.
    size_t bytes = count * kEntryBytes;
    for (const auto& entry : entries) {
      const Value& item = value_of(entry);
      if (item.is_string() && item.as_string().size() < Value::kSharedStringBytes) {
        bytes += item.as_string().size();
      }
    }
    return bytes;
  }

  // Compares addresses, not contents: a function that returns its argument unchanged matches,
  // while an equal map built anew does not and is charged.
  static bool shares_storage(const Value& result, std::span<const Value> args) {
    for (const Value& arg : args) {
      if (arg.kind() != result.kind()) continue;
      if (result.is_string() && &arg.as_string() == &result.as_string()) return true;
      if (result.is_map() && &arg.as_map() == &result.as_map()) return true;
      if (result.is_array() && &arg.as_array() == &result.as_array()) return true;
    }
    return false;
  }

  // --- variables ------------------------------------------------------------------------------
  void push(std::string_view name, Operand value) { vars_.push_back({name, std::move(value)}); }

  void set_var(std::string_view name, Operand value) {
    // Searched from the top down, so the innermost declaration of a name wins and outer ones of
    // the same name are left alone. Assignment never creates a variable.
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) {
        it->value = std::move(value);
        return;
      }
    }
    errorf(text::concat("undefined variable: ", name));
  }

  // Counts from 1 at the top of the stack. walk_range() relies on its own variables being the
  // topmost ones when it calls this.
  void set_top_var(size_t n, Operand value) { vars_[vars_.size() - n].value = std::move(value); }

  // The reference points into vars_ and is good only until the stack next changes; copy the
  // operand before evaluating anything else.
  const Operand& var_value(std::string_view name) const {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it) {
      if (it->name == name) return it->value;
    }
    errorf(text::concat("undefined variable: ", name));
  }

  // --- walking --------------------------------------------------------------------------------
  // Every node walked counts a step, so each iteration of a loop does, even of an empty one.
  void count_step() {
    if (budget_.step()) throw ExecStopped{};
  }

  Flow walk(const Operand& dot, const ast::Node& node) {
    at(node);
    count_step();
    switch (node.type) {
      case NodeType::kAction: {
        const auto& action = static_cast<const ast::ActionNode&>(node);
        const Value val = eval_pipeline(dot, action.pipe.get());
        // A pipeline that declares or assigns a variable prints nothing.
        if (action.pipe->decl.empty()) print_value(node, val);
        return Flow::kNormal;
      }
      case NodeType::kBreak:
        return Flow::kBreak;
      case NodeType::kContinue:
        return Flow::kContinue;
      case NodeType::kIf:
      case NodeType::kWith:
        return walk_if_or_with(dot, static_cast<const ast::BranchNode&>(node));
      case NodeType::kList:
        for (const auto& child : static_cast<const ast::ListNode&>(node).nodes) {
          const Flow flow = walk(dot, *child);
          // The rest of the list is skipped, and the enclosing node sees the same flow.
          if (flow != Flow::kNormal) return flow;
        }
        return Flow::kNormal;
      case NodeType::kRange:
        return walk_range(dot, static_cast<const ast::BranchNode&>(node));
      case NodeType::kTemplate:
        walk_template(dot, static_cast<const ast::TemplateNode&>(node));
        return Flow::kNormal;
      case NodeType::kText:
        write(static_cast<const ast::TextNode&>(node).text);
        return Flow::kNormal;
      default:
        errorf("unknown node: " + node.to_string());
    }
  }

  Flow walk_if_or_with(const Operand& dot, const ast::BranchNode& node) {
    check_depth();
    // Taken before the pipeline runs, so a variable declared in the condition is visible in both
    // branches and is dropped with the branch's own variables.
    const size_t mark = vars_.size();
    const Value val = eval_pipeline(dot, node.pipe.get());
    Flow flow = Flow::kNormal;
    if (builtins::is_true(val)) {
      // Only "with" moves dot to the tested value, and only in its main branch; the else branch
      // keeps the outer dot.
      flow = node.type == NodeType::kWith ? walk(Operand{val}, *node.list) : walk(dot, *node.list);
    } else if (node.else_list) {
      flow = walk(dot, *node.else_list);
    }
    vars_.resize(mark);
    return flow;
  }

  Flow walk_range(const Operand& dot, const ast::BranchNode& r) {
    at(r);
    check_depth();
    const size_t outer_mark = vars_.size();
    const Value val = eval_pipeline(dot, r.pipe.get());
    // Two marks: this one keeps the loop's declared variables, which eval_pipeline() has just
    // pushed, while outer_mark drops them when the loop is over.
    const size_t mark = vars_.size();
    const auto& decl = r.pipe->decl;
    // Returns false when the body broke out of the loop.
    auto one_iteration = [&](const Value& index, const Operand& elem) {
      if (!decl.empty()) {
        if (r.pipe->is_assign) {
          // With one variable it receives the element, with two the first receives the index or
          // key. Assignment looks variables up by name because they may lie anywhere in the stack.
          set_var(decl[0]->ident[0], decl.size() > 1 ? Operand{index} : elem);
        } else {
          // For a single variable this is the final value. For two, the top entry is the second
          // variable, so the element is already in place and the index goes one below it, at
          // position 2.
          set_top_var(1, elem);
        }
      }
      if (decl.size() > 1) {
        if (r.pipe->is_assign) {
          set_var(decl[1]->ident[0], elem);
        } else {
          set_top_var(2, Operand{index});
        }
      }
      const Flow flow = walk(elem, *r.list);
      // Drops what the body declared. Without this the next iteration's set_top_var() would write
      // to the body's variables instead of the loop's.
      vars_.resize(mark);
      // kContinue needs no case of its own: it has already ended the body, and the loop simply
      // goes on.
      return flow != Flow::kBreak;
    };
    bool ran = false;
    switch (val.kind()) {
      case Kind::kArray: {
        // Refers into val, a local that outlives the loop, so the body may reassign the variable
        // the array came from.
        const Array& items = val.as_array();
        for (size_t i = 0; i < items.size(); ++i) {
          ran = true;
          if (!one_iteration(Value::signed_integer(static_cast<int64_t>(i)),
                             Operand{items[i], true})) {
            break;
          }
        }
        break;
      }
      case Kind::kMap: {
        for (const auto& [key, item] : val.as_map()) {
          ran = true;
          if (!one_iteration(Value::string(key), Operand{item, true})) break;
        }
        break;
      }
      case Kind::kNumber: {
        if (val.number_kind() == NumberKind::kDouble) {
          errorf("range can't iterate over " + fmt::format_value(val));
        }
        if (decl.size() > 1) {
          errorf("can't use " + fmt::format_value(val) + " to iterate over more than one variable");
        }
        const bool is_signed = val.number_kind() == NumberKind::kSigned;
        // A negative count becomes 0, so -3 runs the else branch, while 3 yields 0, 1 and 2. The
        // elements keep the signedness of the count.
        const uint64_t n = is_signed ? static_cast<uint64_t>(std::max<int64_t>(val.as_signed(), 0))
                                     : val.as_unsigned();
        for (uint64_t i = 0; i < n; ++i) {
          ran = true;
          const Value v = is_signed ? Value::signed_integer(static_cast<int64_t>(i))
                                    : Value::unsigned_integer(i);
          // The empty index is never read, since two variables were rejected above.
          if (!one_iteration(Value(), Operand{v})) break;
        }
        break;
      }
      case Kind::kNoValue:
      case Kind::kNil:
        break;
      default:
        errorf("range can't iterate over " + fmt::format_value(val));
    }
    // Runs for an empty container, a zero count, nil and no value alike.
    if (!ran && r.else_list) walk(dot, *r.else_list);
    vars_.resize(outer_mark);
    return Flow::kNormal;
  }

  void walk_template(const Operand& dot, const ast::TemplateNode& t) {
    at(t);
    const auto tree = program_.trees.find(t.name);
    if (tree == program_.trees.end()) {
      errorf("template " + strconv::quote(t.name) + " not defined");
    }
    // Bounds templates that invoke themselves, apart from the native stack check that follows.
    if (template_depth_ >= kMaxTemplateDepth) {
      errorf(text::concat("exceeded maximum template depth (", kMaxTemplateDepth, ")"));
    }
    check_depth();
    // Variables the pipeline declares stay in the caller's scope.
    const Value new_dot = eval_pipeline(dot, t.pipe.get());
    // The called template sees only its own "$", bound to the new dot, and none of the caller's
    // variables. The argument is evaluated before the swap because it may use them.
    std::vector<Variable> caller_vars = std::exchange(vars_, {{"$", Operand{new_dot}}});
    const std::string_view caller_name = std::exchange(template_name_, t.name);
    ++template_depth_;
    walk(Operand{new_dot}, *tree->second);
    --template_depth_;
    template_name_ = caller_name;
    vars_ = std::move(caller_vars);
  }

  void print_value(const ast::Node& node, const Value& v) {
    // Strings are written as they are; the other values go through the formatter below.
    if (is_nil_like(v)) {
      write("<no value>");
      return;
    }
    if (v.is_function()) {
      errorf("can't print " + node.to_string() + " of type " + fmt::go_type_name(v));
    }
    if (v.is_string()) {
      write(v.as_string());
      return;
    }
    // Charged while it is built: a large map or list prints long.
    TextBuilder text(budget_);
    fmt::format_value(text, v);
    // The formatter gives no status here, so a failed charge is noticed only by asking the budget
    // before its text is used.
    check_budget();
    write(text.text());
  }

  // --- evaluation -----------------------------------------------------------------------------
  Value eval_pipeline(const Operand& dot, const ast::PipeNode* pipe) {
    // A template invoked without an argument arrives here, and its dot becomes no value.
    if (pipe == nullptr) return Value();
    at(*pipe);
    check_depth();
    Value value;
    bool have_final = false;
    for (const auto& cmd : pipe->cmds) {
      // Each result is the final argument of the next command; the first gets a null pointer,
      // which differs from a pointer to an empty value.
      Operand result = eval_command(dot, *cmd, have_final ? &value : nullptr);
      // A nil read through an interface is no value at all (Go digs into interfaces here).
      value = result.value.is_nil() ? Value() : std::move(result.value);
      have_final = true;
    }
    // Done after all commands have run, so in "$x := $x" the right side still reads the outer $x.
    // The new entries stay on the stack until the caller trims it.
    for (const auto& variable : pipe->decl) {
      if (pipe->is_assign) {
        set_var(variable->ident[0], Operand{value});
      } else {
        push(variable->ident[0], Operand{value});
      }
    }
    return value;
  }

  // args[0] is the command itself, so only a size above 1 means real arguments. A piped value
  // counts too: "1 | 2" fails here.
  void not_a_function(NodeList args, const Value* final) {
    if (args.size() > 1 || final != nullptr) {
      errorf("can't give argument to non-function " + args[0]->to_string());
    }
  }

  Operand eval_command(const Operand& dot, const ast::CommandNode& cmd, const Value* final) {
    const ast::Node& first = *cmd.args[0];
    const NodeList args(cmd.args);
    // These node types may lead to a function or field, or hold a nested pipeline, and set their
    // own error position. Plain constants and dot are handled after the switch and accept no
    // arguments.
    switch (first.type) {
      case NodeType::kField:
        return eval_field_node(dot, static_cast<const ast::FieldNode&>(first), args, final);
      case NodeType::kChain:
        return eval_chain_node(dot, static_cast<const ast::ChainNode&>(first), args, final);
      case NodeType::kIdentifier:
        return eval_function(dot, static_cast<const ast::IdentifierNode&>(first), cmd, args, final);
      case NodeType::kPipe:
        not_a_function(args, final);
        return Operand{eval_pipeline(dot, static_cast<const ast::PipeNode*>(&first))};
      case NodeType::kVariable:
        return eval_variable_node(dot, static_cast<const ast::VariableNode&>(first), args, final);
      default:
        break;
    }
    at(first);
    not_a_function(args, final);
    switch (first.type) {
      case NodeType::kBool:
        return Operand{Value::boolean(static_cast<const ast::BoolNode&>(first).value)};
      case NodeType::kDot:
        return dot;
      case NodeType::kNil:
        errorf("nil is not a command");
      case NodeType::kNumber:
        return Operand{ideal_constant(static_cast<const ast::NumberNode&>(first))};
      case NodeType::kString:
        return Operand{Value::string(static_cast<const ast::StringNode&>(first).text)};
      default:
        errorf("can't evaluate command " + strconv::quote(first.to_string()));
    }
  }

  // Picks the type of an untyped number from how it is spelled. "1e3" is a double even if is_int
  // is set as well; "0x1e" and the rune 'e' contain an e but stay integers, which is what hex_int
  // and rune_int are for. "0x1p4" has an exponent, so it is not taken for a hex integer.
  Value ideal_constant(const ast::NumberNode& n) {
    at(n);
    const std::string& text = n.text;
    const bool hex_int = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X') &&
                         text.find_first_of("pP") == std::string::npos;
    const bool rune_int = !text.empty() && text[0] == '\'';
    if (n.is_float && !hex_int && !rune_int && text.find_first_of(".eEpP") != std::string::npos) {
      return Value::floating(n.float_value);
    }
    if (n.is_int) return Value::signed_integer(n.int_value);
    // Reached only when the value does not fit a signed integer, such as 9223372036854775808.
    if (n.is_uint) errorf(text + " overflows int");
    return Value();
  }

  Operand eval_field_node(const Operand& dot, const ast::FieldNode& field, NodeList args,
                          const Value* final) {
    at(field);
    return eval_field_chain(dot, dot, field, field.ident, args, final);
  }

  Operand eval_chain_node(const Operand& dot, const ast::ChainNode& chain, NodeList args,
                          const Value* final) {
    at(chain);
    if (chain.node->type == NodeType::kNil) {
      errorf("indirection through explicit nil in " + chain.to_string());
    }
    Operand receiver;
    if (chain.node->type == NodeType::kPipe) {
      receiver.value = eval_pipeline(dot, static_cast<const ast::PipeNode*>(chain.node.get()));
    } else {
      // The cast needs the parser to put nothing but nil, a pipeline or an identifier under a
      // chain. The function gets no arguments here: those of the command belong to the chain's
      // last field.
      receiver = eval_function(dot, static_cast<const ast::IdentifierNode&>(*chain.node),
                               *chain.node, {}, nullptr);
    }
    return eval_field_chain(dot, std::move(receiver), chain, chain.field, args, final);
  }

  Operand eval_variable_node(const Operand& dot, const ast::VariableNode& variable, NodeList args,
                             const Value* final) {
    at(variable);
    const Operand& value = var_value(variable.ident[0]);
    if (variable.ident.size() == 1) {
      not_a_function(args, final);
      return value;
    }
    // The receiver is passed by value, so this copies the operand out of vars_. The first ident is
    // the variable's own name and is skipped.
    return eval_field_chain(dot, value, variable,
                            std::span<const std::string>(variable.ident).subspan(1), args, final);
  }

  Operand eval_field_chain(const Operand& dot, Operand receiver, const ast::Node& node,
                           std::span<const std::string> idents, NodeList args, const Value* final) {
    // In ".A.B.C 1" A and B are read without arguments and only C is given the 1. The list of
    // names must not be empty, because back() is called on it.
    for (size_t i = 0; i + 1 < idents.size(); ++i) {
      receiver = eval_field(dot, idents[i], node, {}, nullptr, receiver);
    }
    return eval_field(dot, idents.back(), node, args, final, receiver);
  }

  Operand eval_field(const Operand&, const std::string& name, const ast::Node&, NodeList args,
                     const Value* final, const Operand& receiver) {
    const Value& r = receiver.value;
    // Makes a lookup past a missing map key quiet: if .a is absent, .a.b is no value as well. If
    // .a is present but nil, the next line fails instead.
    if (r.is_no_value()) return Operand{};
    if (r.is_nil()) errorf("nil pointer evaluating interface {}." + name);
    const bool has_args = args.size() > 1 || final != nullptr;
    // Objects and maps part ways on a missing name: an object falls through to the error at the
    // end, a map answers no value.
    if (r.is_object()) {
      const auto found = r.as_map().find(name);
      if (found != r.as_map().end()) {
        if (has_args) errorf(name + " has arguments but cannot be invoked as function");
        return Operand{found->second, true};
      }
    } else if (r.is_map()) {
      if (has_args) errorf(name + " is not a method but has arguments");
      const auto found = r.as_map().find(name);
      if (found == r.as_map().end()) return Operand{};
      return Operand{found->second, true};
    }
    errorf("can't evaluate field " + name + " in type " + type_name(receiver));
  }

  Operand eval_function(const Operand& dot, const ast::IdentifierNode& ident, const ast::Node& cmd,
                        NodeList args, const Value* final) {
    at(ident);
    const std::string& name = ident.ident;
    // Registered functions come first, so one named like a built-in replaces it. A registered
    // "and" or "or" then evaluates all its arguments like any other function.
    if (const auto registered = functions_.find(name); registered != functions_.end()) {
      return eval_call(dot, registered->second.signature, nullptr, &registered->second, cmd, name,
                       args, final);
    }
    if (const builtins::Builtin* builtin = builtins::find(name)) {
      return eval_call(dot, builtin->signature, builtin, nullptr, cmd, name, args, final);
    }
    errorf(strconv::quote(name) + " is not a defined function");
  }

  Operand eval_call(const Operand& dot, const CallSignature& sig, const builtins::Builtin* builtin,
                    const RegisteredFunction* fn, const ast::Node& node, const std::string& name,
                    NodeList args, const Value* final) {
    // The first node names the function and is dropped. The list is empty when the function is
    // itself an argument or the base of a chain.
    const NodeList arg_nodes = args.empty() ? NodeList() : args.subspan(1);
    // A piped value counts as one more argument and takes the last position.
    const size_t num_in = arg_nodes.size() + (final != nullptr ? 1 : 0);
    size_t num_fixed = arg_nodes.size();
    if (sig.variadic) {
      num_fixed = sig.params.size();
      if (num_in < num_fixed) {
        errorf(text::concat("wrong number of args for ", name, ": want at least ",
                            sig.params.size(), " got ", arg_nodes.size()));
      }
    } else if (num_in != sig.params.size()) {
      errorf(text::concat("wrong number of args for ", name, ": want ", sig.params.size(), " got ",
                          num_in));
    }

    if (builtin != nullptr &&
        (builtin->id == builtins::Id::kAnd || builtin->id == builtins::Id::kOr)) {
      // and/or evaluate their arguments only until the answer is known.
      const bool is_or = builtin->id == builtins::Id::kOr;
      Value v;
      for (const auto& arg : arg_nodes) {
        v = eval_arg(dot, ArgType::kValue, *arg);
        // "or 0 5" passes over 0 and answers 5; "and 0 5" answers 0 and never evaluates 5. The
        // deciding value itself is returned, not a boolean.
        if (builtins::is_true(v) == is_or) return Operand{v};
      }
      // The piped value was computed before the call, so there is nothing to save by skipping it;
      // it is the answer if no earlier argument decided.
      if (final != nullptr) v = validate_type(Operand{*final}, ArgType::kValue);
      return Operand{v};
    }

    std::vector<Value> argv;
    argv.reserve(num_in);
    size_t i = 0;
    for (; i < num_fixed && i < arg_nodes.size(); ++i) {
      argv.push_back(eval_arg(dot, sig.params[i], *arg_nodes[i]));
    }
    if (sig.variadic) {
      for (; i < arg_nodes.size(); ++i) argv.push_back(eval_arg(dot, *sig.variadic, *arg_nodes[i]));
    }
    if (final != nullptr) {
      ArgType t = sig.params.empty() ? ArgType::kAny : sig.params.back();
      // With one fixed string parameter and variadic kAny, a value piped into a call without
      // arguments has index 0 and is checked as the string. If the call already has one argument,
      // the index is 1 and the variadic type applies.
      if (sig.variadic) t = num_in - 1 < num_fixed ? sig.params[num_in - 1] : *sig.variadic;
      argv.push_back(validate_type(Operand{*final}, t));
    }

    if (fn != nullptr) return Operand{call_function(*fn, argv)};
    if (builtin->id == builtins::Id::kCall) {
      // Needs the signature of call to require at least one argument.
      const Value& callee = argv[0];
      if (is_nil_like(callee)) {
        at(node);
        errorf("error calling call: call of nil");
      }
      if (!callee.is_function()) {
        at(node);
        errorf("error calling call: non-function of type " + fmt::go_type_name(callee));
      }
      std::vector<Value> call_args(argv.begin() + 1, argv.end());
      for (Value& v : call_args) {
        // Called function values receive nil, never no value.
        if (v.is_no_value()) v = Value::nil();
      }
      auto result = callee.as_function()(call_args);
      // Thrown directly and not through errorf(), so the function's message reaches the caller
      // without a template position.
      if (!result.ok()) throw ExecFailure{std::string(result.status().message())};
      return Operand{hold(*std::move(result), call_args)};
    }
    auto result = builtins::apply(budget_, builtin->id, argv);
    // Comes before the status is looked at: once the budget has failed, the status may say
    // anything.
    check_budget();
    if (!result.ok()) {
      at(node);
      errorf(text::concat("error calling ", name, ": ", std::string(result.status().message())));
    }
    if (!builtins::charged_after(builtin->id)) return Operand{*std::move(result)};
    return Operand{hold(*std::move(result), argv)};
  }

  // A template function's own error becomes the execution error, unwrapped, unless the
  // function gave up because the budget failed.
  Value call_function(const RegisteredFunction& fn, std::span<const Value> args) {
    auto result = fn.fn(budget_, args);
    check_budget();
    if (!result.ok()) throw ExecFailure{std::string(result.status().message())};
    if (fn.charged_after) return hold(*std::move(result), args);
    return *std::move(result);
  }

  Value eval_arg(const Operand& dot, ArgType type, const ast::Node& n) {
    // Literals and nil do not pass through another evaluator, so the position for their errors is
    // set here.
    at(n);
    // These nodes yield a value whose type is known only once evaluated, so validate_type() checks
    // it. Literals are matched against the parameter type in the second switch.
    switch (n.type) {
      case NodeType::kDot:
        return validate_type(dot, type);
      case NodeType::kNil:
        if (type == ArgType::kAny) return Value::nil();
        if (type == ArgType::kValue) return Value();
        errorf(text::concat("cannot assign nil to ", arg_type_name(type)));
      case NodeType::kField: {
        const auto& field = static_cast<const ast::FieldNode&>(n);
        return validate_type(eval_field_node(dot, field, {}, nullptr), type);
      }
      case NodeType::kVariable:
        return validate_type(
            eval_variable_node(dot, static_cast<const ast::VariableNode&>(n), {}, nullptr), type);
      case NodeType::kPipe:
        return validate_type(Operand{eval_pipeline(dot, static_cast<const ast::PipeNode*>(&n))},
                             type);
      case NodeType::kIdentifier:
        return validate_type(
            eval_function(dot, static_cast<const ast::IdentifierNode&>(n), n, {}, nullptr), type);
      case NodeType::kChain:
        return validate_type(
            eval_chain_node(dot, static_cast<const ast::ChainNode&>(n), {}, nullptr), type);
      default:
        break;
    }
    switch (type) {
      case ArgType::kInt: {
        if (n.type == NodeType::kNumber) {
          const auto& number = static_cast<const ast::NumberNode&>(n);
          // Takes int_value directly, without ideal_constant(), so the spelling does not matter: a
          // literal like 1e3 is accepted if the parser set is_int.
          if (number.is_int) return Value::signed_integer(number.int_value);
        }
        errorf("expected integer; found " + n.to_string());
      }
      case ArgType::kString:
        if (n.type == NodeType::kString) {
          return Value::string(static_cast<const ast::StringNode&>(n).text);
        }
        errorf("expected string; found " + n.to_string());
      case ArgType::kAny:
      case ArgType::kValue:
        switch (n.type) {
          case NodeType::kBool:
            return Value::boolean(static_cast<const ast::BoolNode&>(n).value);
          case NodeType::kNumber:
            return ideal_constant(static_cast<const ast::NumberNode&>(n));
          case NodeType::kString:
            return Value::string(static_cast<const ast::StringNode&>(n).text);
          default:
            errorf("can't handle assignment of " + n.to_string() + " to empty interface argument");
        }
    }
    errorf("can't handle " + n.to_string());
  }

  // Go's validateType, except that an int parameter also takes an unsigned integer value
  // that fits: values made from script numbers are unsigned.
  Value validate_type(const Operand& operand, ArgType type) {
    // No value has to be dealt with first, as it has no type to compare. It turns into nil for
    // kAny, passes unchanged for kValue and is an error for string and int.
    const Value& v = operand.value;
    if (v.is_no_value()) {
      if (type == ArgType::kAny) return Value::nil();
      if (type == ArgType::kValue) return v;
      errorf(text::concat("invalid value; expected ", arg_type_name(type)));
    }
    switch (type) {
      case ArgType::kAny:
      case ArgType::kValue:
        return v;
      case ArgType::kString:
        if (v.is_string()) return v;
        break;
      case ArgType::kInt:
        if (v.is_number() && v.number_kind() == NumberKind::kSigned) return v;
        // An unsigned 5 becomes a signed 5; 2^63 is above INT64_MAX and ends in the type error.
        // Doubles are not converted, even whole ones.
        if (v.is_number() && v.number_kind() == NumberKind::kUnsigned &&
            v.as_unsigned() <= static_cast<uint64_t>(INT64_MAX)) {
          return Value::signed_integer(static_cast<int64_t>(v.as_unsigned()));
        }
        break;
    }
    // Go unwraps a non-nil interface before naming the type it got.
    errorf(text::concat("wrong type for value; expected ", arg_type_name(type), "; got ",
                        v.is_nil() ? "interface {}" : fmt::go_type_name(v)));
  }

  // Both references must outlive the executor. The program also owns the names that vars_ and
  // template_name_ view.
  const Program& program_;
  const FunctionTable& functions_;
  // Declared before out_, which is built on it and has to be destroyed first.
  Budget budget_;
  TextBuilder out_;
  std::vector<Variable> vars_;
  const ast::Node* node_ = nullptr;
  std::string_view template_name_;
  int template_depth_ = 0;
  StackGuard guard_;
};

}  // namespace

absl::StatusOr<std::string> execute_program(const Program& program, const FunctionTable& functions,
                                            const Value& dot, const StopCheck& should_stop,
                                            MemoryLimit* memory) {
  // The executor is gone before a handler runs, so partial output is discarded and its charges end
  // with it.
  try {
    Executor executor(program, functions, should_stop, memory);
    return executor.run(dot);
  } catch (const ExecFailure& failure) {
    return absl::InternalError(failure.message);
  } catch (const ExecStopped&) {
    return absl::CancelledError(kStoppedMessage);
  } catch (const ExecOutOfMemory&) {
    return absl::ResourceExhaustedError(kOutOfMemoryMessage);
  } catch (const std::bad_alloc&) {
    return absl::ResourceExhaustedError(kOutOfMemoryMessage);
  }
}

}  // namespace varnok::gotemplate
