// Call states restored from an image instead of built: a slot is one fixed region of memory
// holding a whole state (the allocator's bookkeeping and memory counts included). At its
// first use the environment is built in it once and the used part of the region copied
// aside; every later call gets that copy written back over the region, which is the state
// built fresh, byte for byte (its pointers all point into the region or into the process's
// static data, and the region never moves).
//
// A call keeps its slot until its state ends (parked calls too). Ending runs every finalizer
// and releases the JIT's machine code, as lua_close does, and frees what the state holds
// outside the region; the slot is then free. Past the bound on slots, a call's state is
// built as make_call_state and the environment make it.
#pragma once

#include <cstddef>
#include <functional>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "varnok/lua/state.h"

namespace varnok::lua {

namespace internal {
class StateSlot;
}  // namespace internal

// Bytes of one slot's region: the environment's image takes about 130 KiB; the rest is the
// call's own, and past it the call's blocks come from malloc.
inline constexpr size_t kDefaultSlotRegion = size_t{512} << 10;

// How a slot's state ends. Chosen by bench/lua_preload (preload_bench, BM_EndOfCall):
// finalizing alone costs a fraction of closing, whose walk frees every object into memory
// that the next restore overwrites anyway.
enum class SlotEnd {
  kFinalize,  // luaJIT_finalizeall: finalizers and machine code only
  kClose,     // lua_close into the region
};

struct StateSlotsOptions {
  // The most slots made (0: every state built).
  size_t slots = 0;
  size_t region_bytes = kDefaultSlotRegion;
  SlotEnd end = SlotEnd::kFinalize;
  // Told once, on the thread of that call, why images cannot be taken.
  std::function<void(const absl::Status&)> on_refusal = nullptr;
};

// Installs the environment in a state fresh from make_call_state. What it leaves must be
// inside the state's memory: no JIT machine code, no userdata with a finalizer (a host
// object), no per-call value; make_state checks the first two when it takes an image.
using Environment = std::function<absl::Status(lua_State*)>;

class StateSlots {
 public:
  StateSlots(Environment environment, StateSlotsOptions options);
  // Every state made by it must have ended.
  ~StateSlots();
  StateSlots(const StateSlots&) = delete;
  StateSlots& operator=(const StateSlots&) = delete;

  // A state with the environment and the cap `memory_limit` (0: none), on the thread that
  // will run it: restored in a free slot, or built. Fails as make_call_state does, or with
  // the environment's error. When a slot's image cannot be taken (the environment broke one
  // of its rules), that reason is kept (image_refusal) and every later state is built.
  absl::StatusOr<State> make_state(size_t memory_limit);

  // Why images are not taken; OK while they are.
  absl::Status image_refusal() const;
  // Slots made so far, and how many hold a call now.
  size_t slots_made() const;
  size_t slots_in_use() const;

 private:
  friend class internal::StateSlot;
  absl::StatusOr<State> build(size_t memory_limit) const;
  // A free slot, a new one, or nullptr past the bound (or after a refusal).
  internal::StateSlot* take_slot();
  void give_back(internal::StateSlot* slot);
  void refuse_images(absl::Status why);

  const Environment environment_;
  const StateSlotsOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<internal::StateSlot>> slots_;
  std::vector<internal::StateSlot*> free_;
  absl::Status refusal_;
};

}  // namespace varnok::lua
