// Builds Lua values, tables with shared parts, cycles and deep nesting included, from the
// bytes of a fuzz input.
#pragma once

#include <lua.hpp>

#include "fuzz_input.h"

namespace varnok::fuzz {

// Reads operations from `input` until it is used up and leaves the values they made on the
// stack (at least one value; at most kMaxBuiltValues). Every table the operations make is
// reachable from those values.
void build_lua_values(lua_State* L, FuzzInput& input);

inline constexpr int kMaxBuiltValues = 64;

}  // namespace varnok::fuzz
