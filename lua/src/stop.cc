// The stop request as a count hook that fires on every instruction, and a
// refusal of the state's allocations.
#include "varnok/lua/stop.h"

#include <luajit.h>

#include <atomic>

#include "memory_account.h"
#include "registry.h"

namespace varnok::lua {
namespace {

void stop_hook(lua_State* L, lua_Debug* /*ar*/) { raise_stop(L); }

void set_stopping(lua_State* L, bool stopping) {
  if (internal::StateHeap* heap = internal::heap_of(L)) {
    heap->stopping.store(stopping, std::memory_order_relaxed);
  }
}

}  // namespace

void request_stop(lua_State* L) {
  // A repeated request finds the script still in C code that runs no
  // instruction: from then on its allocations fail. Not at the first one, which
  // the next instruction meets with the stop error itself.
  if (stop_requested(L)) set_stopping(L, true);
  // Unlike lua_sethook, the hook also fires where LuaJIT turns hooks off
  // (cmake/luajit/stop-hook-everywhere.patch).
  luaJIT_requeststop(L, stop_hook);
}

bool stop_requested(lua_State* L) { return lua_gethook(L) == stop_hook; }

void raise_stop(lua_State* L) {
  lua_pushlstring(L, kStopMessage.data(), kStopMessage.size());
  lua_error(L);
  __builtin_unreachable();
}

void clear_stop(lua_State* L) {
  lua_sethook(L, nullptr, 0, 0);
  set_stopping(L, false);
}

void keep_stop_message(lua_State* L) {
  lua_pushlstring(L, kStopMessage.data(), kStopMessage.size());
  internal::set_registered(L, &internal::kStopMessageKey);
}

}  // namespace varnok::lua
