// Host functions: C++ functions callable from Lua that return their results
// or an Error instead of raising, so that no C++ object is alive when the
// error is finally raised into Lua.
#pragma once

#include <exception>
#include <lua.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "varnok/lua/error.h"

namespace varnok::lua {

// What a host function gives back: how many results it pushed, or an error,
// which the caller raises as an error object (see error_object.h).
using HostResult = Result<int>;

// The arguments of one host function call, with the function's name for the
// texts of argument errors. Positions count from 1; a method's self is 1.
class Args {
 public:
  Args(lua_State* L, std::string_view type_name, std::string_view function_name) noexcept
      : L_(L), type_name_(type_name), function_name_(function_name) {}

  lua_State* state() const { return L_; }
  int count() const { return lua_gettop(L_); }
  // The pseudo-index of upvalue `n` (from 1) given to push_function or push_class.
  static int upvalue(int n) { return lua_upvalueindex(n + 1); }
  // "Type.method" for methods, else the function's name.
  std::string function_name() const;
  // In the layer's wording of argument_error.h.
  Error bad_argument(int position, const Error& cause) const;
  Error bad_self(const Error& cause) const;

  // A string argument: a string that is valid UTF-8, or a number in the form
  // that `tostring` gives; anything else (also a missing argument) is a
  // bad-argument error, e.g. "bad argument #3 to `Context.generateFileFromContents`:
  // error converting Lua nil to string (expected string or number)".
  Result<std::string> string(int position) const;

 private:
  lua_State* L_;
  std::string_view type_name_;
  std::string_view function_name_;
};

// The conversion behind Args::string, failing with a conversion error:
// "error converting Lua <type> to string (expected string or number)" or
// "error converting Lua string to string (invalid UTF-8)".
Result<std::string> to_utf8_string(lua_State* L, int index);

// The Lua type name of the value at `index`, "nil" for a missing argument.
const char* type_name(lua_State* L, int index);

struct HostFunction {
  const char* name;
  HostResult (*call)(Args& args);
};

// Lua API calls made inside a host function can still raise (out of memory, or
// a metamethod run by a non-raw access); LuaJIT on x86-64 unwinds those like
// C++ exceptions, so destructors run, but prefer raw accesses where they do.

// The one way a host function's outcome reaches Lua, for C functions written
// by hand (push_function and userdata methods do it for theirs): the number of
// results, or -1 after pushing the error value for the error. Keep every C++
// object of the call inside the function that makes `result`, and raise in
// the plain C function around it, once they are all gone:
//   int exported(lua_State* L) {
//     const int results = settle(L, exported_step(L));
//     return results < 0 ? lua_error(L) : results;
//   }
int settle(lua_State* L, HostResult&& result);
// The same for a step that pushes nothing: 0, or -1 after pushing the error value.
int settle(lua_State* L, Status&& status);

// Pushes `function` as a Lua function. Errors it returns are raised with the
// traceback starting at its own frame ("[C]: in function '<name>'"). The
// `upvalues` values on top of the stack are popped and kept for the function
// (Args::upvalue). The HostFunction must outlive the state: define it as a
// constant.
void push_function(lua_State* L, const HostFunction& function, int upvalues = 0);

namespace detail {

// Runs `call`, turning a C++ exception (e.g. std::bad_alloc) into a runtime
// error so that none ever crosses into Lua. Lua's own errors are not
// std::exception and pass through untouched.
template <class F>
auto guard(F&& call) -> decltype(call()) {
  try {
    return std::forward<F>(call)();
  } catch (const std::exception& e) {
    return Error::runtime(e.what());
  }
}

// The number of results, or -1 after pushing the error object for the error
// (the caller then returns lua_error(L) once its C++ objects are gone).
int settle(lua_State* L, HostResult&& result, int level);
int settle(lua_State* L, Status&& status, int level);

// The body and the trampoline of push_function's closures (upvalue 1: the
// HostFunction), shared with class tables.
int invoke_host_function(lua_State* L);
int call_host_function(lua_State* L);

}  // namespace detail
}  // namespace varnok::lua
