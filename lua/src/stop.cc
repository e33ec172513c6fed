// The stop request as a count hook that fires on every instruction.
#include "varnok/lua/stop.h"

namespace varnok::lua {
namespace {

void stop_hook(lua_State* L, lua_Debug* /*ar*/) { raise_stop(L); }

}  // namespace

void request_stop(lua_State* L) { lua_sethook(L, stop_hook, LUA_MASKCOUNT, 1); }

bool stop_requested(lua_State* L) { return lua_gethook(L) == stop_hook; }

void raise_stop(lua_State* L) {
  lua_pushlstring(L, kStopMessage.data(), kStopMessage.size());
  lua_error(L);
  __builtin_unreachable();
}

void clear_stop(lua_State* L) { lua_sethook(L, nullptr, 0, 0); }

}  // namespace varnok::lua
