// The lambda's script as a Lua module, and the module's handler.
#pragma once

#include <lua.hpp>
#include <string>

#include "absl/status/status.h"

namespace varnok::lambda_server::v1 {

// Loads `script` and runs it; leaves its first result, which must be a table, on the stack.
// The chunk is named after the position in this file that loads it; the name stays short
// enough for Lua to quote it whole in its messages.
absl::Status load_module(lua_State* L, const std::string& script);

// Leaves the module's field "handler", which must be a function, on the stack in place of
// the module. Ordinary indexing: metamethods apply.
absl::Status locate_handler(lua_State* L);

}  // namespace varnok::lambda_server::v1
