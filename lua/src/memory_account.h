// The byte count behind a counting state's allocator: what the state holds,
// its peak and its cap, and when the cap may fail an allocation.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <lua.hpp>

#include "small_block_region.h"

namespace varnok::lua::internal {

// A script's refused allocation leaves the state full of the garbage that filled it: LuaJIT
// has no emergency collection, so a handler that caught the memory error could not even
// build its answer. After a refusal script code may use this much past the cap, until a
// collection has made as much room again below it.
inline constexpr size_t kRefusalReserve = size_t{64} << 10;

struct MemoryAccount {
  size_t limit = 0;  // 0: no cap
  size_t in_use = 0;
  size_t peak = 0;
  // Above 0 while script code runs (see ScriptMemoryScope).
  int script_depth = 0;
  // A script allocation was refused and the reserve is open.
  bool refused = false;

  // For host charges, which scripts make through the service (renders, JSON, files): as for
  // script code, so that a handler that caught the memory error can still encode its answer.
  bool admits(size_t more) { return admits_script(more); }
  // For script code: the cap, or the cap and the reserve after a refusal. A refusal opens
  // the reserve.
  bool admits_script(size_t more) {
    if (fits(more, refused ? limit + kRefusalReserve : limit)) return true;
    refused = true;
    return false;
  }
  void add(size_t bytes) {
    in_use += bytes;
    peak = std::max(peak, in_use);
  }
  void remove(size_t bytes) {
    in_use -= std::min(bytes, in_use);
    if (refused && in_use + kRefusalReserve <= limit) refused = false;
  }

 private:
  bool fits(size_t more, size_t cap) const {
    return limit == 0 || (in_use <= cap && more <= cap - in_use);
  }
};

// The blocks of a slot's state (state_slot.h) that live outside its region: each behind a
// link, so that all of them are freed when the call ends, since the region's copy knows
// nothing of them. Not movable: the list's ends point at its head.
class OutsideBlocks {
 public:
  OutsideBlocks() = default;
  OutsideBlocks(const OutsideBlocks&) = delete;
  OutsideBlocks& operator=(const OutsideBlocks&) = delete;
  ~OutsideBlocks() { free_all(); }

  void* allocate(size_t size);
  // As realloc, for a block of this list (not nullptr, size not 0).
  void* resize(void* block, size_t size);
  void release(void* block);
  void free_all();
  bool empty() const { return head_.next == &head_; }

 private:
  // 16 bytes: blocks stay aligned as malloc's.
  struct Link {
    Link* previous;
    Link* next;
  };
  void attach(Link* link);
  static void detach(Link* link);

  Link head_{&head_, &head_};
};

class StateSlot;

// What a counting state's allocator works with.
struct StateHeap {
  // Its own region of `region` bytes (0: none).
  StateHeap(size_t limit, size_t region);
  // In a slot: the region is the `bytes` at `memory`, serving blocks up to
  // SmallBlockRegion::kLargestRegionBlock; others are kept in `outside`.
  StateHeap(std::byte* memory, size_t bytes, StateSlot* slot, OutsideBlocks* outside);

  MemoryAccount account;
  SmallBlockRegion small_blocks;
  // A stop was requested (stop.h): script code's allocations fail from then on, so C loops
  // that allocate end. Set from any thread.
  std::atomic<bool> stopping{false};
  // Set for a state in a slot, which ends through its slot.
  StateSlot* const slot = nullptr;
  OutsideBlocks* const outside = nullptr;
};

// The lua_Alloc of counting states; its user data is the state's StateHeap.
void* counting_allocate(void* heap, void* block, size_t old_size, size_t new_size);

// The heap and account of a counting state, else nullptr.
StateHeap* heap_of(lua_State* L);
MemoryAccount* account_of(lua_State* L);

// Called once the state is closed: frees the heap, and hands memory back to
// the system after a state that used a lot of it.
void close_heap(StateHeap* heap);
// For a slot's state, whose heap stays: hands memory back to the system after a state that
// used a lot of it, once its blocks outside the region are freed.
void return_to_system_after(const StateHeap& heap);

// Past its cap, a Lua allocation fails (LuaJIT raises "not enough memory")
// only while one of these lives: around the protected calls and coroutine
// resumptions that run script code. Host code calls the Lua API outside any
// protected call too (making the handler's coroutine, pushing the event),
// where a memory error would end the process; there the cap waits until
// script code runs again.
class ScriptMemoryScope {
 public:
  explicit ScriptMemoryScope(lua_State* L) : account_(account_of(L)) {
    if (account_ != nullptr) ++account_->script_depth;
  }
  ~ScriptMemoryScope() {
    if (account_ != nullptr) --account_->script_depth;
  }
  ScriptMemoryScope(const ScriptMemoryScope&) = delete;
  ScriptMemoryScope& operator=(const ScriptMemoryScope&) = delete;

 private:
  MemoryAccount* account_;
};

}  // namespace varnok::lua::internal
