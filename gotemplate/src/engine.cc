// The engine facade: function registration, parsing into a program, execution.
#include "varnok/gotemplate/engine.h"

#include <optional>

#include "builtins.h"
#include "executor.h"
#include "parser.h"

namespace varnok::gotemplate {
namespace {

// Keeps the registered functions and the last parsed program together, and runs that program on
// demand. Every add_function overload ends in one table keyed by name. parse() gives the parser a
// test for known names, so functions belong in the table before a text that uses them is parsed.
// execute() passes the program and the current table to the tree walker.
ArgType to_arg_type(ParamType t) {
  switch (t) {
    case ParamType::kString:
      return ArgType::kString;
    case ParamType::kInt:
      return ArgType::kInt;
    case ParamType::kAny:
      break;
  }
  return ArgType::kAny;
}

// An absent variadic type stays unset, which makes the executor demand exactly params.size()
// arguments.
CallSignature to_call_signature(const Signature& signature) {
  CallSignature sig;
  for (ParamType t : signature.params) sig.params.push_back(to_arg_type(t));
  if (signature.variadic) sig.variadic = to_arg_type(*signature.variadic);
  return sig;
}

}  // namespace

struct Engine::Impl {
  FunctionTable functions;
  std::optional<Program> program;
};

Engine::Engine() : impl_(std::make_unique<Impl>()) {}
Engine::~Engine() = default;
// A moved-from engine has no Impl, so it may only be assigned to or destroyed.
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;

void Engine::add_function(std::string name, Function fn) {
  add_function(std::move(name), Signature::any_args(), std::move(fn));
}

void Engine::add_function(std::string name, Signature signature, Function fn) {
  // This kind of function never sees the budget; the true flag below makes the executor charge its
  // result after the call.
  BudgetedFunction budgeted = [fn = std::move(fn)](Budget&, std::span<const Value> args) {
    return fn(args);
  };
  impl_->functions.insert_or_assign(
      std::move(name), RegisteredFunction{to_call_signature(signature), std::move(budgeted), true});
}

void Engine::add_function(std::string name, Signature signature, BudgetedFunction fn) {
  // False here: the function charges what it builds itself. An existing entry of the same name is
  // replaced.
  impl_->functions.insert_or_assign(
      std::move(name), RegisteredFunction{to_call_signature(signature), std::move(fn), false});
}

absl::Status Engine::parse(std::string_view text) {
  // Dropped first, so after a failed parse execute() answers FailedPrecondition instead of running
  // the previous program.
  impl_->program.reset();
  Program program;
  program.text = std::string(text);
  const FunctionTable& functions = impl_->functions;
  const std::function<bool(std::string_view)> has_function = [&](std::string_view name) {
    return functions.find(name) != functions.end() || builtins::find(name) != nullptr;
  };
  if (auto status = parse_templates(program.name, program.text, has_function, &program.trees);
      !status.ok()) {
    return status;
  }
  impl_->program = std::move(program);
  return absl::OkStatus();
}

absl::StatusOr<std::string> Engine::execute(const Value& dot, const StopCheck& should_stop,
                                            MemoryLimit* memory) const {
  if (!impl_->program) return absl::FailedPreconditionError("no template has been parsed");
  return execute_program(*impl_->program, impl_->functions, dot, should_stop, memory);
}

}  // namespace varnok::gotemplate
