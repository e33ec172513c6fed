// Access to the binding layer's values in the Lua registry.
#include "registry.h"

namespace varnok::lua::internal {

void push_registered(lua_State* L, const void* key) {
  lua_pushlightuserdata(L, key_address(key));
  lua_rawget(L, LUA_REGISTRYINDEX);
}

void set_registered(lua_State* L, const void* key) {
  lua_pushlightuserdata(L, key_address(key));
  lua_insert(L, -2);
  lua_rawset(L, LUA_REGISTRYINDEX);
}

}  // namespace varnok::lua::internal
