// One slot of StateSlots (varnok/lua/state_slots.h): its region, the image of its state, and
// the blocks its state holds outside the region.
#pragma once

#include <cstddef>
#include <lua.hpp>
#include <memory>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "memory_account.h"
#include "varnok/lua/state_slots.h"

namespace varnok::lua::internal {

// What make_call_state does to a state fresh from lua_newstate: the panic handler, the
// libraries and the safety restrictions.
absl::Status set_up_new_state(lua_State* L);

class StateSlot {
 public:
  // nullptr when the region cannot be mapped.
  static std::unique_ptr<StateSlot> make(StateSlots& owner, size_t region_bytes, SlotEnd end);
  ~StateSlot();
  StateSlot(const StateSlot&) = delete;
  StateSlot& operator=(const StateSlot&) = delete;

  bool has_image() const { return image_ != nullptr; }
  // At the first use: builds the state in the region as make_call_state and `environment`
  // do, and takes its image; the state is then ready for its call. Fails with the error
  // of either, or with FAILED_PRECONDITION when the state holds something outside the
  // region (then the slot never takes an image). The state is closed when it fails.
  absl::StatusOr<lua_State*> build(const Environment& environment);
  // The state as the image holds it.
  lua_State* restore();
  // Ends the slot's state (State::reset has asked it to stop) and hands the slot back.
  void end(lua_State* L);

  StateHeap& heap() const { return *reinterpret_cast<StateHeap*>(region_); }

 private:
  StateSlot(StateSlots& owner, std::byte* region, size_t bytes, SlotEnd end);
  void close_unimaged(lua_State* L);

  StateSlots& owner_;
  std::byte* const region_;
  const size_t bytes_;
  const SlotEnd end_;
  std::unique_ptr<std::byte[]> image_;
  size_t image_bytes_ = 0;
  lua_State* state_ = nullptr;
  OutsideBlocks outside_;
};

}  // namespace varnok::lua::internal
