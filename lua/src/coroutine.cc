// The C++ coroutine driver and the pending marker.
#include "varnok/lua/coroutine.h"

#include <string>
#include <utility>

#include "memory_account.h"
#include "registry.h"
#include "varnok/lua/error_object.h"
#include "varnok/lua/protected_call.h"

namespace varnok::lua {

// Runs a Lua function on its own thread and sorts each resumption into finished, yielded or
// failed. Arguments and results pass through the owner's stack, while a registry reference keeps
// the thread from being collected between resumptions. A yield of exactly one value, the marker's
// address, is reported as pending, which tells a waiting host operation from a script's own yield.
void push_pending_marker(lua_State* L) {
  lua_pushlightuserdata(L, internal::key_address(&internal::kPendingMarker));
}

bool is_pending_marker(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TLIGHTUSERDATA &&
         lua_touserdata(L, index) == internal::key_address(&internal::kPendingMarker);
}

Coroutine::Coroutine(lua_State* owner) : owner_(owner), thread_(lua_newthread(owner)) {
  // The owner's stack holds the function with the new thread above it. Swapping them lets
  // lua_xmove take the function and luaL_ref then pop the thread.
  lua_insert(owner, -2);
  lua_xmove(owner, thread_, 1);
  reference_ = luaL_ref(owner, LUA_REGISTRYINDEX);
}

Coroutine::Coroutine(Coroutine&& other) noexcept
    : owner_(other.owner_),
      thread_(std::exchange(other.thread_, nullptr)),
      reference_(std::exchange(other.reference_, LUA_NOREF)),
      done_(other.done_) {}

Coroutine::~Coroutine() {
  // A moved-from object has a null thread and releases nothing.
  if (thread_ != nullptr) luaL_unref(owner_, LUA_REGISTRYINDEX, reference_);
}

ResumeResult Coroutine::resume(int nargs) {
  if (done_) {
    lua_pop(owner_, nargs);
    return Failed{"cannot resume dead coroutine"};
  }
  lua_xmove(owner_, thread_, nargs);
  int status;
  {
    internal::ScriptMemoryScope script(owner_);
    status = lua_resume(thread_, nargs);
  }
  if (status == 0 || status == LUA_YIELD) {
    const int count = lua_gettop(thread_);
    // lua_xmove does not grow the target stack, so room must be made first.
    if (!lua_checkstack(owner_, count + 1)) {
      done_ = true;
      return Failed{"too many values returned by a coroutine"};
    }
    const bool pending = status == LUA_YIELD && count == 1 && is_pending_marker(thread_, -1);
    lua_xmove(thread_, owner_, count);
    if (status == 0) {
      done_ = true;
      return Finished{count};
    }
    return Yielded{count, pending};
  }
  // The dead coroutine cannot run a __tostring metamethod; the owner can. Its
  // frames stay in place for the traceback.
  done_ = true;
  lua_xmove(thread_, owner_, 1);
  std::string text;
  // An error object's text is used as it stands; other values get the failed thread's traceback
  // appended.
  if (const std::string* own_text = error_object_text(owner_, -1)) {
    text = *own_text;
  } else {
    text = error_value_text(owner_, -1);
    luaL_traceback(owner_, thread_, nullptr, 0);
    size_t length = 0;
    const char* traceback = lua_tolstring(owner_, -1, &length);
    text.append("\n").append(traceback, length);
    lua_pop(owner_, 1);
  }
  lua_pop(owner_, 1);
  return Failed{std::move(text)};
}

}  // namespace varnok::lua
