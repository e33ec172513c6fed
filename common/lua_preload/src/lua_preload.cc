// `preload`: installs the script environment in a fresh lambda state.
#include "varnok/lua_preload/lua_preload.h"

#include "embedded_chunks.h"
#include "load_chunk.h"
#include "modules.h"
#include "socket_modules.h"
#include "varnok/lua/protected_call.h"
#include "varnok/periphery/periphery.h"
#include "varnok/wasmer/wasmer.h"

namespace varnok::lua_preload {
namespace {

void set_loaded(lua_State* L, int loaded, const char* name) { lua_setfield(L, loaded, name); }

void open_into_loaded(lua_State* L, int loaded, lua_CFunction open, const char* name) {
  lua_pushcfunction(L, open);
  lua_call(L, 0, 1);
  set_loaded(L, loaded, name);
}

void run_chunk(lua_State* L, const std::string& bytecode, const char* name) {
  if (!load_bytecode(L, bytecode, name)) lua_error(L);
  lua_call(L, 0, 0);
}

// Runs protected: every failure is a Lua error that ends the whole preload.
// Its argument: the embedded chunks (a light userdata).
int install(lua_State* L) {
  const auto* chunks = static_cast<const EmbeddedChunks*>(lua_touserdata(L, 1));
  lua_settop(L, 0);

  push_print(L);
  lua_setfield(L, LUA_GLOBALSINDEX, "print");

  lua_getfield(L, LUA_REGISTRYINDEX, "_LOADED");
  int loaded = lua_gettop(L);

  push_crc16_module(L);
  set_loaded(L, loaded, "crc16");
  push_json_module(L);
  set_loaded(L, loaded, "json");

  open_into_loaded(L, loaded, periphery::open_gpio, "periphery.GPIO");
  open_into_loaded(L, loaded, periphery::open_i2c, "periphery.I2C");
  open_into_loaded(L, loaded, periphery::open_led, "periphery.LED");
  open_into_loaded(L, loaded, periphery::open_serial, "periphery.Serial");
  run_chunk(L, chunks->periphery_setup, "periphery");

  lua_pushlightuserdata(L, const_cast<EmbeddedChunks*>(chunks));
  lua_pushcclosure(L, register_socket_modules, 1);
  lua_call(L, 0, 0);

  open_into_loaded(L, loaded, wasmer::open_wasmer, "wasmer");

  // Same effect as running the registration chunk, without loading
  // inspect.lua's bytecode until a script requires it.
  lua_getfield(L, loaded, "package");
  lua_getfield(L, -1, "preload");
  push_lazy_chunk(L, chunks->inspect, "inspect");
  lua_setfield(L, -2, "inspect");
  return 0;
}

}  // namespace

absl::Status preload(lua_State* L) {
  const absl::StatusOr<EmbeddedChunks>& chunks = embedded_chunks();
  if (!chunks.ok()) return chunks.status();
  // Everything the environment makes stays reachable, so a collection while it is made only
  // walks it; the next cycle is due at twice the heap it leaves.
  lua_gc(L, LUA_GCSTOP, 0);
  lua_pushcfunction(L, install);
  lua_pushlightuserdata(L, const_cast<EmbeddedChunks*>(&*chunks));
  absl::StatusOr<int> installed = lua::pcall_with_traceback(L, 1, 0);
  lua_gc(L, LUA_GCRESTART, -1);
  return installed.status();
}

}  // namespace varnok::lua_preload
