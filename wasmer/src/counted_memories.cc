// Counting a store's linear memories against its budget; see counted_memories.h.
#include "counted_memories.h"

#include <algorithm>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "growth_limit.h"

namespace varnok::wasmer {

namespace interp = wabt::interp;

namespace {

constexpr uint64_t kPageBytes = WABT_PAGE_SIZE;

}  // namespace

// Only a reference to the store is kept, so the store has to outlive this object.
CountedMemories::CountedMemories(interp::Store& store, std::unique_ptr<MemoryBudget> budget)
    : store_(store), budget_(std::move(budget)) {}

CountedMemories::~CountedMemories() {
  if (!budget_) return;
  for (const Followed& memory : followed_) budget_->release(memory.counted_bytes);
}

// Only asks and reserves nothing; the charge comes later, in settle() or grow(). A budget that
// reports no available figure counts as unlimited.
bool CountedMemories::fit(uint64_t bytes) const {
  if (!budget_) return true;
  std::optional<uint64_t> available = budget_->available();
  return !available || bytes <= *available;
}

// The returned pointer points into the vector, so a later follow() or forget_collected() may
// invalidate it.
CountedMemories::Followed* CountedMemories::find(const interp::Memory& memory) {
  for (Followed& followed : followed_) {
    if (followed.ref == memory.self()) return &followed;
  }
  return nullptr;
}

void CountedMemories::follow(const interp::Memory::Ptr& memory) {
  if (find(*memory) != nullptr) return;
  const wabt::Limits& limits = memory->type().limits;
  // Every maximum is set by the runtime's limits before a memory exists; the fallback only
  // keeps a memory made elsewhere from growing without one.
  uint64_t maximum = limits.has_max ? limits.max : memory->PageSize();
  // The count starts at 0, so the next settle() charges the whole initial size as growth.
  followed_.push_back(Followed{memory.ref(), memory.get(), maximum, 0});
}

// For a memory counted at 65536 bytes that now has 196608, 131072 are charged. A refusal does not
// end the loop: the other memories still get their turn.
bool CountedMemories::settle() {
  bool all_counted = true;
  for (Followed& followed : followed_) {
    uint64_t size = followed.memory->ByteSize();
    if (size <= followed.counted_bytes) continue;
    uint64_t growth = size - followed.counted_bytes;
    if (!budget_ || budget_->charge(growth)) {
      followed.counted_bytes = size;
    } else {
      all_counted = false;
    }
  }
  return all_counted;
}

// With 10 pages left and 3 memories each may grow by 3. One of 4 pages is then capped at 7, or at
// 6 if that is its declared maximum.
void CountedMemories::bound() {
  if (!budget_ || followed_.empty()) return;
  std::optional<uint64_t> available = budget_->available();
  if (!available) return;
  // An equal share each: together they cannot pass what is left, whichever of them grows.
  uint64_t share_pages = *available / kPageBytes / followed_.size();
  for (const Followed& followed : followed_) {
    interp::Memory& memory = *followed.memory;
    set_growth_limit(memory, std::min(followed.maximum_pages, memory.PageSize() + share_pages));
  }
}

void CountedMemories::unbound() {
  if (!budget_) return;
  for (const Followed& followed : followed_) {
    set_growth_limit(*followed.memory, followed.maximum_pages);
  }
}

void CountedMemories::forget_collected() {
  // The predicate also releases the bytes. remove_if applies it once to each element, so nothing
  // is released twice, and `memory` is not dereferenced because the object may be gone.
  auto reclaimed = [&](const Followed& followed) {
    if (store_.IsValid(followed.ref)) return false;
    if (budget_) budget_->release(followed.counted_bytes);
    return true;
  };
  followed_.erase(std::remove_if(followed_.begin(), followed_.end(), reclaimed), followed_.end());
}

absl::StatusOr<uint64_t> CountedMemories::grow(interp::Memory& memory, uint64_t delta) {
  // Every memory the host can reach was followed when it was made or instantiated.
  Followed* followed = find(memory);
  if (followed == nullptr) return absl::InternalError("the memory is not counted by its store");
  const uint64_t previous = memory.PageSize();
  const uint64_t maximum = followed->maximum_pages;
  // Testing `delta` alone first keeps the sum from wrapping around for a huge request.
  if (delta > maximum || previous + delta > maximum) {
    return absl::ResourceExhaustedError(absl::StrCat("cannot grow memory of ", previous,
                                                     " pages by ", delta, " pages: the maximum is ",
                                                     maximum, " pages"));
  }
  const uint64_t bytes = delta * kPageBytes;
  // Charged before growing, so the budget is never passed even briefly; the charge is returned
  // below if wabt then fails to grow the memory.
  if (budget_ && !budget_->charge(bytes)) {
    return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  }
  // bound() may have lowered the limit to this memory's share. The host's request was just checked
  // against the whole budget, so the declared maximum applies instead.
  set_growth_limit(memory, maximum);
  const bool grown = wabt::Succeeded(memory.Grow(delta));
  if (grown) {
    followed->counted_bytes += bytes;
  } else if (budget_) {
    budget_->release(bytes);
  }
  // Needed on success and on failure alike: the limit was raised above, and what the budget has
  // left may have changed for the other memories too.
  bound();
  if (!grown) return absl::ResourceExhaustedError(std::string(kNotEnoughMemory));
  return previous;
}

}  // namespace varnok::wasmer
