// A slot's region, the taking of its image and its restore, and the end of its state.
#include "state_slot.h"

#include <luajit.h>
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstring>
#include <new>

namespace varnok::lua::internal {
namespace {

// The region starts with the state's heap; its blocks follow, aligned as malloc's.
constexpr size_t kHeapBytes = (sizeof(StateHeap) + SmallBlockRegion::kGranule - 1) /
                              SmallBlockRegion::kGranule * SmallBlockRegion::kGranule;

}  // namespace

std::unique_ptr<StateSlot> StateSlot::make(StateSlots& owner, size_t region_bytes, SlotEnd end) {
  if (region_bytes <= kHeapBytes) return nullptr;
  void* region = mmap(nullptr, region_bytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  return std::unique_ptr<StateSlot>(
      new StateSlot(owner, static_cast<std::byte*>(region), region_bytes, end));
}

StateSlot::StateSlot(StateSlots& owner, std::byte* region, size_t bytes, SlotEnd end)
    : owner_(owner), region_(region), bytes_(bytes), end_(end) {}

StateSlot::~StateSlot() {
  // A later mapping at these addresses must not find them poisoned.
  ASAN_UNPOISON_MEMORY_REGION(region_, bytes_);
  munmap(region_, bytes_);
}

absl::StatusOr<lua_State*> StateSlot::build(const Environment& environment) {
  // The heap sits at the very start of the region, where heap() looks for it, so the image
  // captures the allocator's own bookkeeping along with the blocks. Being placed by hand, it needs
  // an explicit destructor call on each failure path.
  auto* heap = new (region_) StateHeap(region_ + kHeapBytes, bytes_ - kHeapBytes, this, &outside_);
  lua_State* L = lua_newstate(counting_allocate, heap);
  if (L == nullptr) {
    // LuaJIT without GC64 refuses custom allocators on 64-bit hosts.
    heap->~StateHeap();
    return absl::FailedPreconditionError("LuaJIT refuses the state's allocator");
  }
  absl::Status built = set_up_new_state(L);
  if (built.ok()) built = environment(L);
  if (!built.ok()) {
    close_unimaged(L);
    return built;
  }
  if (!luaJIT_selfcontained(L)) {
    close_unimaged(L);
    return absl::FailedPreconditionError(
        "the environment holds JIT machine code or userdata with a finalizer");
  }
  // The image copies region bytes only; a restored state would still point to outside blocks that
  // end() has freed.
  if (!outside_.empty()) {
    close_unimaged(L);
    return absl::FailedPreconditionError("the environment does not fit in a slot's region");
  }
  // Counted from region_, so the heap object is included, while space never handed out is not
  // copied.
  image_bytes_ = static_cast<size_t>(heap->small_blocks.used_end() - region_);
  image_ = std::make_unique_for_overwrite<std::byte[]>(image_bytes_);
  // The copy also reads free blocks and block tails, which are poisoned until now.
  ASAN_UNPOISON_MEMORY_REGION(region_, image_bytes_);
  std::memcpy(image_.get(), region_, image_bytes_);
  heap->small_blocks.poison_free_space();
  state_ = L;
  return L;
}

void StateSlot::close_unimaged(lua_State* L) {
  // Closing comes first because lua_close frees its blocks through the heap. With image_ still
  // null, the next use of the slot builds from scratch.
  lua_close(L);
  outside_.free_all();
  heap().~StateHeap();
}

lua_State* StateSlot::restore() {
  ASAN_UNPOISON_MEMORY_REGION(region_, image_bytes_);
  // The bytes return to the address they were taken from, so pointers inside them, and state_
  // itself, are valid again. The free lists and the bump pointer also revert, which discards
  // whatever the last call allocated in the region.
  std::memcpy(region_, image_.get(), image_bytes_);
  heap().small_blocks.poison_free_space();
  return state_;
}

void StateSlot::end(lua_State* L) {
  if (end_ == SlotEnd::kFinalize) {
    luaJIT_finalizeall(L);
  } else {
    lua_close(L);
  }
  // The list of outside blocks belongs to the slot, not the image, so a restore would not reset
  // it. It is emptied only once the state has finished running finalizers.
  outside_.free_all();
  return_to_system_after(heap());
  // This must stay last: once the slot is back on the free list, another thread may take it and
  // overwrite the region.
  owner_.give_back(this);
}

}  // namespace varnok::lua::internal
