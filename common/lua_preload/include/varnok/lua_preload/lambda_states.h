// The states of lambda calls: the environment of `preload`, restored in slots
// (varnok/lua/state_slots.h) up to a bound and built past it.
#pragma once

#include <cstddef>
#include <lua.hpp>

#include "absl/status/statusor.h"
#include "varnok/lua/state.h"
#include "varnok/lua/state_slots.h"

namespace varnok::lua_preload {

// The bound on slots for a service of `workers` worker threads: the calls that run at once
// and three times as many parked or between their steps; past it a call's state is built.
size_t slot_bound(size_t workers);

class LambdaStates {
 public:
  // `slots`: the bound (0: every state is built, as make_call_state and preload make it).
  explicit LambdaStates(size_t slots, size_t region_bytes = lua::kDefaultSlotRegion);

  // A state with the script environment and the cap `memory_limit` (0: none); the caller
  // sets the call's own values (print options, waker, context) on it. Fails with INTERNAL
  // when the state cannot be made or the environment fails.
  absl::StatusOr<lua::State> make(size_t memory_limit) { return slots_.make_state(memory_limit); }

  const lua::StateSlots& slots() const { return slots_; }

 private:
  lua::StateSlots slots_;
};

}  // namespace varnok::lua_preload
