// Drives a Lua function as a coroutine the way the service drives a handler: resumed
// whenever the state's waker fires, until it returns or fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "varnok/lua/async.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/protected_call.h"
#include "varnok/testing/wake_signal.h"

namespace varnok::testing {

// Installs a waker on `L` that notifies `signal`.
inline void set_test_waker(lua_State* L, const std::shared_ptr<WakeSignal>& signal) {
  lua::set_waker(L, lua::Waker([signal] { signal->notify(); }));
}

struct Driven {
  bool failed = false;
  std::string text;  // the first result's text, or the error text with its traceback
  int waits = 0;     // how often the coroutine waited for a wake-up
};

// Pops the function on top of L and drives it, with no arguments, to its end.
inline Driven drive_function(lua_State* L, WakeSignal& signal) {
  lua::Coroutine coroutine(L);
  Driven driven;
  int seen = signal.count();
  lua::ResumeResult outcome = coroutine.resume(0);
  while (true) {
    if (const auto* yielded = std::get_if<lua::Yielded>(&outcome)) {
      lua_pop(L, yielded->count);
      if (!yielded->pending) return {true, "<plain yield>", driven.waits};
      if (!signal.wait_for(seen + 1)) return {true, "<no wake-up>", driven.waits};
      ++driven.waits;
      seen = signal.count();
      outcome = coroutine.resume(0);
      continue;
    }
    if (const auto* failed = std::get_if<lua::Failed>(&outcome)) {
      driven.failed = true;
      driven.text = failed->text;
      return driven;
    }
    const int count = std::get<lua::Finished>(outcome).count;
    driven.text = count > 0 ? lua::error_value_text(L, -count) : "<none>";
    lua_pop(L, count);
    return driven;
  }
}

// Runs `code`, a chunk that returns a function, and drives that function.
inline Driven drive(lua_State* L, WakeSignal& signal, std::string_view code) {
  if (luaL_loadbuffer(L, code.data(), code.size(), "test") != 0) {
    Driven failed{true, lua_tostring(L, -1), 0};
    lua_pop(L, 1);
    return failed;
  }
  absl::StatusOr<int> made = lua::pcall_with_traceback(L, 0, 1);
  if (!made.ok()) return {true, std::string(made.status().message()), 0};
  return drive_function(L, signal);
}

}  // namespace varnok::testing
