#include "small_block_region.h"

#include <new>
#include <utility>

namespace varnok::lua::internal {

// Left uninitialised: pages the state never reaches are never touched.
SmallBlockRegion::SmallBlockRegion(size_t bytes)
    : memory_(new std::byte[bytes]), next_(memory_.get()), end_(memory_.get() + bytes) {}

void* SmallBlockRegion::allocate(size_t size) {
  if (!is_small(size)) return nullptr;
  const size_t size_class = class_of(size);
  if (FreeBlock* block = free_[size_class]) {
    free_[size_class] = block->next;
    return block;
  }
  const size_t rounded = (size_class + 1) * kGranule;
  if (static_cast<size_t>(end_ - next_) < rounded) return nullptr;
  return std::exchange(next_, next_ + rounded);
}

void SmallBlockRegion::release(void* block, size_t size) {
  const size_t size_class = class_of(size);
  free_[size_class] = new (block) FreeBlock{free_[size_class]};
}

}  // namespace varnok::lua::internal
