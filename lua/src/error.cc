// Texts of the binding layer's errors.
#include "varnok/lua/error.h"

#include <string>

#include "varnok/lua/memory.h"
#include "varnok/lua/stop.h"

namespace varnok::lua {

Error Error::runtime(std::string_view message) {
  return Error(Kind::kRuntime, "runtime error: " + std::string(message));
}

Error Error::safety(std::string_view message) {
  return Error(Kind::kSafety, "safety error: " + std::string(message));
}

// With an empty message the parentheses are left out. For example "table", "string" and "expected
// string or number" give "error converting Lua table to string (expected string or number)".
Error Error::conversion(std::string_view from, std::string_view to, std::string_view message) {
  std::string text = "error converting Lua ";
  text.append(from).append(" to ").append(to);
  if (!message.empty()) text.append(" (").append(message).append(")");
  return Error(Kind::kConversion, std::move(text));
}

// Position 2, function "T.f" and cause "x" give "bad argument #2 to `T.f`: x".
Error Error::bad_argument(int position, std::string_view function, std::string_view cause) {
  std::string text = "bad argument #" + std::to_string(position) + " to `";
  text.append(function).append("`: ").append(cause);
  return Error(Kind::kBadArgument, std::move(text));
}

// Only the text of the cause is carried over. Its kind is dropped, so the result is kBadSelf
// whatever went wrong underneath.
Error Error::bad_self(std::string_view function, const Error& cause) {
  std::string text = "bad self argument to `";
  text.append(function).append("`: ").append(cause.text());
  return Error(Kind::kBadSelf, std::move(text));
}

// The kind matters beyond the text: push_error_object puts the script position in front of this
// one and of kReadOnlyField.
Error Error::unknown_field(std::string_view key) {
  std::string text = "attempt to get an unknown field '";
  text.append(key).append("'");
  return Error(Kind::kUnknownField, std::move(text));
}

Error Error::read_only_field(std::string_view key, std::string_view type_name) {
  std::string text = "attempt to set field '";
  text.append(key).append("' of read-only ").append(type_name);
  return Error(Kind::kReadOnlyField, std::move(text));
}

// The text is taken as it stands, and push_error_object adds neither a position nor a traceback to
// this kind.
Error Error::lua(std::string text) { return Error(Kind::kLua, std::move(text)); }

Error Error::message(std::string_view text) { return Error(Kind::kMessage, std::string(text)); }

// Exactly kStopMessage, with no prefix; push_error_object passes it on as a bare string.
Error Error::stop() { return Error(Kind::kStop, std::string(kStopMessage)); }

Error Error::out_of_memory() { return Error(Kind::kOutOfMemory, std::string(kNotEnoughMemory)); }

}  // namespace varnok::lua
