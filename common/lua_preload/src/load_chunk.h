// Loads precompiled bytecode as a Lua function on the stack.
#pragma once

#include <lua.hpp>
#include <string>

namespace varnok::lua_preload {

// Pushes the function, or the error message and returns false.
inline bool load_bytecode(lua_State* L, const std::string& bytecode, const char* name) {
  return luaL_loadbuffer(L, bytecode.data(), bytecode.size(), name) == 0;
}

// Pushes a function that loads `bytecode` when first called and runs it with
// its arguments, so that a module nobody requires is never even loaded.
// `bytecode` must outlive the state.
void push_lazy_chunk(lua_State* L, const std::string& bytecode, const char* name);

}  // namespace varnok::lua_preload
