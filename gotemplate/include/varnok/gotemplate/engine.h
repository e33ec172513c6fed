// A template engine for Go's text/template language: register functions, parse one template
// text (with the templates it defines), execute it against a value.
//
// Errors read as Go's: a parse error as "template: NAME:LINE: ...", an execution error as
// "template: NAME:LINE:COL: executing \"NAME\" at <...>: ...". The one exception is an error
// returned by a registered function (or by a function value invoked with `call`): the
// execution error's text is then that error's own text, unwrapped. The unnamed top-level
// template is named "" (Go's template.New("")), so its errors start "template: :LINE".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "varnok/gotemplate/value.h"

namespace varnok::gotemplate {

// Parameter types of a registered function, as Go's reflection-based calls see them.
enum class ParamType {
  kAny,     // interface{}: any value; a missing value arrives as nil
  kString,  // string: a string literal or a string value
  kInt,     // int: an integer literal or an integer value (signed, or unsigned up to 2^63-1)
};

// How the engine checks and converts arguments before calling a function. A call with the
// wrong number of arguments, or an argument of the wrong type, fails with Go's message
// ("wrong number of args for NAME: want 2 got 1", "expected string; found 5",
// "wrong type for value; expected string; got int", "invalid value; expected string").
struct Signature {
  std::vector<ParamType> params;      // fixed parameters
  std::optional<ParamType> variadic;  // element type of a trailing ... parameter, if any

  static Signature any_args() { return Signature{{}, ParamType::kAny}; }
};

// Recursion bounds: deeper input fails with an error instead of exhausting the stack.
inline constexpr int kMaxParseDepth = 1000;     // nested (), if, range, with, block
inline constexpr int kMaxTemplateDepth = 1000;  // nested {{template}} calls
// Rendered text beyond this size fails the execution rather than exhausting memory.
inline constexpr size_t kMaxOutputBytes = size_t{64} << 20;
// What a memory limit is charged for each entry of a map or array an execution builds: its
// node or slot and the bookkeeping of the allocator, with room to spare (a map node with a
// short key and a value is about 100 bytes).
inline constexpr size_t kEntryBytes = 128;

// A function that works under the calling execution's budget (budget.h): it counts its steps
// and charges what it builds, and gives up once the budget has failed (any status then does;
// the execution ends as stopped or out of memory).
using BudgetedFunction =
    std::function<absl::StatusOr<Value>(Budget& budget, std::span<const Value> args)>;

// Not thread-safe while functions are added or a text is parsed; after that, execute() may run
// on several threads at once as long as the registered functions allow it (the Sprig functions
// and Go's built-ins keep no state).
class Engine {
 public:
  Engine();  // no templates; Go's built-in functions only
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Registers `fn` under `name`; a later registration under the same name replaces an
  // earlier one, and a registered function hides a built-in of the same name.
  void add_function(std::string name, Function fn);  // any number of arguments of any kind
  void add_function(std::string name, Signature signature, Function fn);
  void add_function(std::string name, Signature signature, BudgetedFunction fn);

  // Parses `text` as the unnamed template; {{define}} and {{block}} add named ones. Replaces
  // whatever an earlier parse produced. Fails with INVALID_ARGUMENT and Go's parse error text.
  absl::Status parse(std::string_view text);

  // Executes the unnamed template with `dot` as its data. Fails with INTERNAL and the
  // execution error's text (FAILED_PRECONDITION before a successful parse), CANCELLED
  // kStoppedMessage once `should_stop` answers true, or RESOURCE_EXHAUSTED kOutOfMemoryMessage
  // once `memory` refuses a charge. `memory` counts the output and every value the execution
  // builds while it lives (strings by their bytes, maps and arrays by kEntryBytes per entry
  // besides); `dot` is the caller's. Everything is given back when this returns.
  absl::StatusOr<std::string> execute(const Value& dot, const StopCheck& should_stop = {},
                                      MemoryLimit* memory = nullptr) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnok::gotemplate
