// The slots of call states: made on demand up to their bound, handed out and back.
#include "varnok/lua/state_slots.h"

#include <utility>

#include "state_slot.h"

namespace varnok::lua {

StateSlots::StateSlots(Environment environment, StateSlotsOptions options)
    : environment_(std::move(environment)), options_(options) {}

StateSlots::~StateSlots() = default;

absl::StatusOr<State> StateSlots::build(size_t memory_limit) const {
  absl::StatusOr<State> state = make_call_state({.memory_limit = memory_limit});
  if (!state.ok()) return state;
  if (absl::Status built = environment_(state->get()); !built.ok()) return built;
  return state;
}

absl::StatusOr<State> StateSlots::make_state(size_t memory_limit) {
  internal::StateSlot* slot = take_slot();
  if (slot == nullptr) return build(memory_limit);
  absl::StatusOr<lua_State*> L = slot->has_image() ? slot->restore() : slot->build(environment_);
  if (!L.ok()) {
    if (!absl::IsFailedPrecondition(L.status())) {
      give_back(slot);
      return L.status();
    }
    // The slot's state was closed; the slot stays unused, as every later one would.
    give_back(slot);
    refuse_images(L.status());
    return build(memory_limit);
  }
  // Per call: the image has no cap, as a fresh state has none while its environment is
  // built (nothing caps host code outside script code).
  slot->heap().account.limit = memory_limit;
  return State(*L);
}

internal::StateSlot* StateSlots::take_slot() {
  std::lock_guard lock(mutex_);
  if (!refusal_.ok()) return nullptr;
  if (!free_.empty()) {
    internal::StateSlot* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  if (slots_.size() >= options_.slots) return nullptr;
  std::unique_ptr<internal::StateSlot> slot =
      internal::StateSlot::make(*this, options_.region_bytes, options_.end);
  if (slot == nullptr) return nullptr;
  slots_.push_back(std::move(slot));
  return slots_.back().get();
}

void StateSlots::give_back(internal::StateSlot* slot) {
  std::lock_guard lock(mutex_);
  free_.push_back(slot);
}

void StateSlots::refuse_images(absl::Status why) {
  std::function<void(const absl::Status&)> report;
  {
    std::lock_guard lock(mutex_);
    if (!refusal_.ok()) return;
    refusal_ = why;
    report = options_.on_refusal;
  }
  if (report) report(why);
}

absl::Status StateSlots::image_refusal() const {
  std::lock_guard lock(mutex_);
  return refusal_;
}

size_t StateSlots::slots_made() const {
  std::lock_guard lock(mutex_);
  return slots_.size();
}

size_t StateSlots::slots_in_use() const {
  std::lock_guard lock(mutex_);
  return slots_.size() - free_.size();
}

}  // namespace varnok::lua
