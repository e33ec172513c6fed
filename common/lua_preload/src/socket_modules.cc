// Registration of LuaSocket (Debian's build of 3.1.0) in a fresh state.
#include "socket_modules.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#include "load_chunk.h"
#include "varnok/lua/stop.h"

// Debian's luasocket.h pulls in a header it does not ship; declare the entry points.
extern "C" int luaopen_socket_core(lua_State* L);
extern "C" int luaopen_mime_core(lua_State* L);

namespace varnok::lua_preload {
namespace {

// toip, tohostname and gethostname use gethostbyname/gethostbyaddr, whose
// static result buffers race between worker threads: run them one at a time.
std::mutex& resolver_mutex() {
  static std::mutex mutex;
  return mutex;
}

int call_serialised(lua_State* L) {
  int arguments = lua_gettop(L);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  int status;
  {
    std::lock_guard<std::mutex> lock(resolver_mutex());
    status = lua_pcall(L, arguments, LUA_MULTRET, 0);
  }
  if (status != 0) return lua_error(L);
  return lua_gettop(L);
}

void serialise_resolver_functions(lua_State* L, int dns_index) {
  for (const char* name : {"toip", "tohostname", "gethostname"}) {
    lua_getfield(L, dns_index, name);
    if (lua_isfunction(L, -1)) {
      lua_pushcclosure(L, call_serialised, 1);
      lua_setfield(L, dns_index, name);
    } else {
      lua_pop(L, 1);
    }
  }
}

// socket.sleep as LuaSocket's, but in slices: a call's stop request is a Lua hook, which no
// C function sees while it sleeps, so one long sleep would hold its worker after the call
// was given up.
constexpr std::chrono::milliseconds kSleepSlice{10};

int sleep_stoppably(lua_State* L) {
  // LuaSocket's bounds: a negative time (or NaN) sleeps not at all, a huge one INT_MAX seconds.
  const double asked = luaL_checknumber(L, 1);
  if (!(asked > 0)) return 0;
  const double seconds = std::min(asked, double{INT_MAX});
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(seconds));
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
  lua_getfield(L, -1, "dns");
  if (lua_istable(L, -1)) serialise_resolver_functions(L, lua_gettop(L));
  lua_pop(L, 1);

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
