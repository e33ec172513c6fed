// Raising binding-layer errors into Lua: the error object, a userdata whose
// string form is the error text followed by the stack traceback of the point
// where a host function raised it.
#pragma once

#include <lua.hpp>
#include <string>

#include "varnok/lua/error.h"

namespace varnok::lua {

// Where the traceback of a raised error begins, counted in Lua stack levels
// from the running C function.
inline constexpr int kTraceFromHostFunction = 0;  // the host function's own frame
inline constexpr int kTraceFromCaller = 1;        // the Lua function that called it

// Pushes the error object for `error`. Its `tostring` is the error text, "\n",
// and the traceback of L from `level` in the form luaL_traceback gives
// ("stack traceback:\n\t..."). Errors of kind kLua are kept as they are (their
// text normally carries a traceback already). Unknown-field and read-only-field
// errors get the position of the calling Lua code in front of their text. The
// object's metatable is hidden: getmetatable gives false. Errors of kind
// kMessage and kStop are pushed as plain strings instead (kMessage with the
// position in front, as luaL_error gives it), so that scripts see them as
// they would see Lua's own errors.
void push_error_object(lua_State* L, Error error, int level);

// The full text of the error object at `index`, or nullptr when the value is
// not an error object. The pointer lives as long as the object.
const std::string* error_object_text(lua_State* L, int index);

}  // namespace varnok::lua
