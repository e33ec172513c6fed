// Loading of precompiled chunks, at once or on first use.
#include "load_chunk.h"

namespace varnok::lua_preload {
namespace {

// Defers loading a module's bytecode until its closure is called, with the bytecode pointer and
// chunk name carried as upvalues.
int run_lazy_chunk(lua_State* L) {
  const auto* bytecode = static_cast<const std::string*>(lua_touserdata(L, lua_upvalueindex(1)));
  const char* name = lua_tostring(L, lua_upvalueindex(2));
  if (!load_bytecode(L, *bytecode, name)) return lua_error(L);
  // Moves the loaded function below its arguments: a, b, f becomes f, a, b, so gettop is 3 and two
  // arguments are passed.
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

}  // namespace

void push_lazy_chunk(lua_State* L, const std::string& bytecode, const char* name) {
  lua_pushlightuserdata(L, const_cast<std::string*>(&bytecode));
  lua_pushstring(L, name);
  lua_pushcclosure(L, run_lazy_chunk, 2);
}

}  // namespace varnok::lua_preload
