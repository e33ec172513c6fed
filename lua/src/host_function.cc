// Host function calls and string argument conversion.
#include "varnok/lua/host_function.h"

#include <string>

#include "varnok/lua/argument_error.h"
#include "varnok/lua/error_object.h"
#include "varnok/text/utf8.h"

namespace varnok::lua {
namespace detail {

// Everything that owns memory lives in here, so that it is gone when the
// trampoline below raises.
int invoke_host_function(lua_State* L) {
  // The first upvalue is the pointer that push_function stored. Nothing is copied, so the
  // HostFunction must outlive every closure made from it.
  const auto* function = static_cast<const HostFunction*>(lua_touserdata(L, lua_upvalueindex(1)));
  Args args(L, {}, function->name);
  return settle(L, guard([&]() -> HostResult { return function->call(args); }),
                kTraceFromHostFunction);
}

// A negative count means that settle left the error value on top of the stack, which is what
// lua_error raises.
int call_host_function(lua_State* L) {
  const int results = invoke_host_function(L);
  if (results < 0) return lua_error(L);
  return results;
}

}  // namespace detail

// Type "T" and function "f" give "T.f"; without a type name it is just "f".
std::string Args::function_name() const {
  std::string name;
  if (!type_name_.empty()) name.append(type_name_).append(".");
  name.append(function_name_);
  return name;
}

Error Args::bad_argument(int position, const Error& cause) const {
  return lua::bad_argument(L_, {ArgumentWording::kLayer, position, function_name()}, cause.text());
}

Error Args::bad_self(const Error& cause) const { return Error::bad_self(function_name(), cause); }

// The conversion error alone does not say which argument failed, so it is wrapped with the
// position and the function name.
Result<std::string> Args::string(int position) const {
  Result<std::string> value = to_utf8_string(L_, position);
  if (!value.ok()) return bad_argument(position, value.error());
  return value;
}

// Returns a copy that does not depend on the Lua stack. Strings and numbers are accepted, and the
// stack is left as it was.
Result<std::string> to_utf8_string(lua_State* L, int index) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING: {
      size_t length = 0;
      const char* data = lua_tolstring(L, index, &length);
      std::string_view text(data, length);
      if (!text::is_valid_utf8(text)) {
        // The type is right and only the bytes are wrong, hence "string" on both sides.
        return Error::conversion("string", "string", "invalid UTF-8");
      }
      return std::string(text);
    }
    case LUA_TNUMBER: {
      // Convert a copy: lua_tolstring turns the slot itself into a string.
      lua_pushvalue(L, index);
      size_t length = 0;
      const char* data = lua_tolstring(L, -1, &length);
      // Copied before the pop, after which Lua may collect the converted string.
      std::string text(data, length);
      lua_pop(L, 1);
      return text;
    }
    default:
      return Error::conversion(type_name(L, index), "string", "expected string or number");
  }
}

// An absent argument reads as "nil", where lua_typename would say "no value".
const char* type_name(lua_State* L, int index) {
  const int type = lua_type(L, index);
  return type == LUA_TNONE ? "nil" : lua_typename(L, type);
}

// Takes the top `upvalues` values off the stack and leaves the closure. The pointer is moved below
// them to become upvalue 1, so with two values a and b the closure finds them at 2 and 3.
void push_function(lua_State* L, const HostFunction& function, int upvalues) {
  lua_pushlightuserdata(L, const_cast<HostFunction*>(&function));
  lua_insert(L, -upvalues - 1);
  lua_pushcclosure(L, detail::call_host_function, upvalues + 1);
}

int settle(lua_State* L, HostResult&& result) {
  return detail::settle(L, std::move(result), kTraceFromHostFunction);
}

int settle(lua_State* L, Status&& status) {
  return detail::settle(L, std::move(status), kTraceFromHostFunction);
}

namespace detail {

// On success the value is the number of results already on the stack. On failure the error value
// is on top and -1 tells the caller to raise it, once its own C++ objects are gone.
int settle(lua_State* L, HostResult&& result, int level) {
  if (result.ok()) return result.value();
  push_error_object(L, std::move(result).error(), level);
  return -1;
}

// A Status carries no results, so success returns 0.
int settle(lua_State* L, Status&& status, int level) {
  if (status.ok()) return 0;
  push_error_object(L, std::move(status).error(), level);
  return -1;
}

}  // namespace detail
}  // namespace varnok::lua
