/*
 * Serves a block by popping its size class's free list, or failing that by advancing next_; with
 * neither, nullptr sends the caller elsewhere. release pushes the block back, keeping the list
 * link inside the freed block itself. No size is stored with a block, so release and
 * resize_in_place must be given the size it currently serves: 20 bytes means class 1 and a 32-byte
 * step.
 */
#include "small_block_region.h"

#include <sanitizer/asan_interface.h>

#include <new>
#include <utility>

namespace varnok::lua::internal {

// Left uninitialised: pages the state never reaches are never touched.
SmallBlockRegion::SmallBlockRegion(size_t bytes)
    : memory_(new std::byte[bytes]), next_(memory_.get()), end_(memory_.get() + bytes) {
  ASAN_POISON_MEMORY_REGION(memory_.get(), bytes);
}

SmallBlockRegion::~SmallBlockRegion() {
  // The bytes must be accessible again before memory_ returns them to the heap.
  ASAN_UNPOISON_MEMORY_REGION(memory_.get(), end_ - memory_.get());
}

void* SmallBlockRegion::allocate(size_t size) {
  if (!is_small(size)) return nullptr;
  const size_t size_class = class_of(size);
  void* block = nullptr;
  if (FreeBlock* free = free_[size_class]) {
    // The link sits in poisoned memory, so it is opened just long enough to be read.
    ASAN_UNPOISON_MEMORY_REGION(free, sizeof(FreeBlock));
    free_[size_class] = free->next;
    ASAN_POISON_MEMORY_REGION(free, rounded(size));
    block = free;
  } else if (static_cast<size_t>(end_ - next_) >= rounded(size)) {
    block = std::exchange(next_, next_ + rounded(size));
  } else {
    return nullptr;
  }
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

void SmallBlockRegion::release(void* block, size_t size) {
  const size_t size_class = class_of(size);
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
  free_[size_class] = new (block) FreeBlock{free_[size_class]};
  ASAN_POISON_MEMORY_REGION(block, rounded(size));
}

bool SmallBlockRegion::resize_in_place(void* block, size_t from, size_t to) {
  if (!is_small(to) || class_of(from) != class_of(to)) return false;
  ASAN_POISON_MEMORY_REGION(block, rounded(from));
  ASAN_UNPOISON_MEMORY_REGION(block, to);
  return true;
}

}  // namespace varnok::lua::internal
