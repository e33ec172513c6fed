// Loads precompiled bytecode as a Lua function on the stack.
#pragma once

#include <lua.hpp>
#include <string>

namespace varnok::lua_preload {

// Pushes the function, or the error message and returns false.
inline bool load_bytecode(lua_State* L, const std::string& bytecode, const char* name) {
  return luaL_loadbuffer(L, bytecode.data(), bytecode.size(), name) == 0;
}

}  // namespace varnok::lua_preload
