// Errors of the Lua binding layer, and the Result and Status types that host functions and
// conversions return instead of raising.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace varnok::lua {

// One failure, already rendered as the text a script sees (without the stack
// traceback, which is added where the error is raised into Lua).
//
// Texts by kind:
//   kRuntime        "runtime error: <message>"
//   kSafety         "safety error: <message>"
//   kConversion     "error converting Lua <from> to <to>" [" (<message>)"]
//   kBadArgument    "bad argument #<position> to `<function>`: <cause>"
//   kBadSelf        "bad self argument to `<function>`: <cause>"
//   kUnknownField   "attempt to get an unknown field '<key>'"
//   kReadOnlyField  "attempt to set field '<key>' of read-only <type>"
//   kLua            the text of an error raised by Lua code, verbatim
//   kMessage        "<message>", raised as a plain Lua string like luaL_error's
//   kStop           the stop error of stop.h, raised as the plain string kStopMessage
//   kOutOfMemory    "not enough memory" (memory.h), raised as a plain string like LuaJIT's own
// `<function>` is "Type.method" for methods of userdata types, else the plain
// function name. Unknown-field and read-only-field errors get the script
// position ("chunk:line: ") in front when raised, like Lua's own errors; so do
// kMessage errors, which carry no traceback and are strings, not error objects.
class Error {
 public:
  enum class Kind {
    kRuntime,
    kSafety,
    kConversion,
    kBadArgument,
    kBadSelf,
    kUnknownField,
    kReadOnlyField,
    kLua,
    kMessage,
    kStop,
    kOutOfMemory,
  };

  static Error runtime(std::string_view message);
  static Error safety(std::string_view message);
  // `from` is a Lua type name ("nil", "string", ...), `to` the target type.
  static Error conversion(std::string_view from, std::string_view to,
                          std::string_view message = {});
  static Error bad_argument(int position, std::string_view function, std::string_view cause);
  static Error bad_argument(int position, std::string_view function, const Error& cause) {
    return bad_argument(position, function, std::string_view(cause.text()));
  }
  static Error bad_self(std::string_view function, const Error& cause);
  static Error unknown_field(std::string_view key);
  static Error read_only_field(std::string_view key, std::string_view type_name);
  // An error that Lua code raised, as text (it may already end with a traceback).
  static Error lua(std::string text);
  // A library's own failure text, for libraries whose scripts see Lua-style string errors.
  static Error message(std::string_view text);
  // The stop error (see stop.h), for a host function that noticed a stop request.
  static Error stop();
  // LuaJIT's own memory error, for a host function that the state's memory cap refused.
  static Error out_of_memory();

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

 private:
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
};

// A value or an Error. Implicitly made from either.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : value_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return value_.index() == 0; }
  T& value() & { return std::get<0>(value_); }
  const T& value() const& { return std::get<0>(value_); }
  T&& value() && { return std::get<0>(std::move(value_)); }
  const Error& error() const& { return std::get<1>(value_); }
  Error&& error() && { return std::get<1>(std::move(value_)); }

 private:
  std::variant<T, Error> value_;
};

// Ok or an Error, for a step that gives back nothing else. `Status()` (or `return {};`) is ok;
// it is implicitly made from an Error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return *std::move(error_); }

 private:
  std::optional<Error> error_;
};

}  // namespace varnok::lua
