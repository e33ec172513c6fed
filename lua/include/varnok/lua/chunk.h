// Loading a lambda script as a chunk.
#pragma once

#include <lua.hpp>
#include <string>
#include <string_view>

#include "absl/status/status.h"

namespace varnok::lua {

// Compiles `source` and pushes the resulting function: precompiled LuaJIT
// bytecode when it begins with the bytecode signature (0x1B 'L' 'J');
// otherwise "return " followed by the source when that compiles (so a script
// that is a single expression needs no `return`), else the source as a block.
// `chunk_name` is used as given, so messages cite "[string \"<name>\"]:<line>:".
// INTERNAL with Lua's message when nothing compiles (nothing pushed).
absl::Status load_script(lua_State* L, std::string_view source, const std::string& chunk_name);

}  // namespace varnok::lua
