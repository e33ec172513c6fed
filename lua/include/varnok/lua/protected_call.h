// Protected calls whose failures come back as text with a Lua stack traceback.
#pragma once

#include <lua.hpp>
#include <string>

#include "absl/status/statusor.h"

namespace varnok::lua {

// The text of an error value: an error object's own text (it carries its
// traceback); otherwise what `tostring` gives: the result of a `__tostring`
// metamethod where there is one (when it fails or gives no string, the default
// form below), strings and numbers as Lua writes them, "nil", "true", "false",
// and "<type>: <address>" for everything else.
std::string error_value_text(lua_State* L, int index);

// Calls the function below the `nargs` arguments on top of L, like lua_pcall,
// with a message handler that turns the error value into text
// (error_value_text) and appends the traceback of the point of error
// ("\nstack traceback:\n\t..."); an error object is passed on as its own text.
// On success the results are on the stack and their number is returned (also
// for LUA_MULTRET). On failure the function and arguments are gone and the
// status is INTERNAL with that text.
absl::StatusOr<int> pcall_with_traceback(lua_State* L, int nargs, int nresults);

}  // namespace varnok::lua
