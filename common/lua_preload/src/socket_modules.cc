// Registration of LuaSocket (Debian's build of 3.1.0) in a fresh state.
#include "socket_modules.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "load_chunk.h"
#include "varnok/exec/wait_scope.h"
#include "varnok/lua/stop.h"

// Debian's luasocket.h pulls in a header it does not ship; declare the entry points.
extern "C" int luaopen_socket_core(lua_State* L);
extern "C" int luaopen_mime_core(lua_State* L);

namespace varnok::lua_preload {
namespace {

// socket.sleep as LuaSocket's, but a wait like any other: on a call's fiber it
// parks, and it ends at the call's stop. Elsewhere it sleeps in slices, since
// the stop request is a Lua hook that no C function sees while it sleeps.
constexpr std::chrono::milliseconds kSleepSlice{10};

int sleep_stoppably(lua_State* L) {
  // LuaSocket's bounds: a negative time (or NaN) sleeps not at all, a huge one INT_MAX seconds.
  const double asked = luaL_checknumber(L, 1);
  if (!(asked > 0)) return 0;
  const double seconds = std::min(asked, double{INT_MAX});
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
  if (exec::WaitScope* waits = exec::WaitScope::current()) {
    if (waits->sleep_until(until) == exec::WaitEnd::kStopped) lua::raise_stop(L);
    return 0;
  }
  for (;;) {
    if (lua::stop_requested(L)) lua::raise_stop(L);
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, kSleepSlice));
  }
}

void push_chunk(lua_State* L, const std::string& bytecode, const char* name) {
  if (!load_bytecode(L, bytecode, name)) lua_error(L);
}

}  // namespace

int register_socket_modules(lua_State* L) {
  const auto* chunks = static_cast<const EmbeddedChunks*>(lua_touserdata(L, lua_upvalueindex(1)));
  push_chunk(L, chunks->socket_setup, "socket_setup");

  lua_pushcfunction(L, luaopen_socket_core);
  lua_call(L, 0, 1);
  lua_pushcfunction(L, sleep_stoppably);
  lua_setfield(L, -2, "sleep");

  lua_pushcfunction(L, luaopen_mime_core);
  lua_call(L, 0, 1);

  push_chunk(L, chunks->socket_headers, "socket.headers");
  push_lazy_chunk(L, chunks->ltn12, "ltn12");
  push_chunk(L, chunks->socket_url, "socket.url");
  push_lazy_chunk(L, chunks->socket, "socket");
  push_lazy_chunk(L, chunks->socket_http, "socket.http");
  lua_call(L, 7, 0);
  return 0;
}

}  // namespace varnok::lua_preload
