// The size classes, free lists and poisoning of a state's block region.
#include "small_block_region.h"

#include <sanitizer/asan_interface.h>

#include <bit>
#include <new>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_REGION_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VARNOK_REGION_ASAN)
#define VARNOK_REGION_ASAN 1
#endif

namespace varnok::lua::internal {

// Left uninitialised: pages the state never reaches are never touched.
SmallBlockRegion::SmallBlockRegion(size_t bytes)
    : owned_(new std::byte[bytes]),
      begin_(owned_.get()),
      next_(begin_),
      end_(begin_ + bytes),
      largest_(kLargestBlock) {
  ASAN_POISON_MEMORY_REGION(begin_, bytes);
}

SmallBlockRegion::SmallBlockRegion(std::byte* memory, size_t bytes, size_t largest_block)
    : begin_(memory), next_(memory), end_(memory + bytes), largest_(largest_block) {
  ASAN_POISON_MEMORY_REGION(begin_, bytes);
}

SmallBlockRegion::~SmallBlockRegion() {
  // Only memory from the first constructor is made accessible again, before the unique_ptr hands
  // it back to the heap. Memory passed in stays poisoned for its owner to deal with.
  if (owned_) ASAN_UNPOISON_MEMORY_REGION(begin_, end_ - begin_);
}

size_t SmallBlockRegion::class_of(size_t size) {
  // Size 0 would wrap around here, so callers must rule it out first. Sizes 1 to 16 give class 0,
  // 17 gives 1 and 512 gives 31.
  if (size <= kLargestBlock) return (size - 1) / kGranule;
  // 513..1024 -> the first large class, each next power of two the next one.
  return kSmallClasses + (std::bit_width(size - 1) - 10);
}

size_t SmallBlockRegion::class_bytes(size_t size_class) {
  if (size_class < kSmallClasses) return (size_class + 1) * kGranule;
  // Class 32 is 1024 bytes and class 38, the last, is 1024 << 6 = 65536.
  return size_t{1024} << (size_class - kSmallClasses);
}

void* SmallBlockRegion::allocate(size_t size) {
  if (!serves(size)) return nullptr;
  const size_t size_class = class_of(size);
  void* block = nullptr;
  if (FreeBlock* free = free_[size_class]) {
    // Only the link is opened for reading. The whole block is then poisoned again so that the
    // final unpoison exposes just the requested bytes: a 20-byte request in a 32-byte block keeps
    // its last 12 off limits.
    ASAN_UNPOISON_MEMORY_REGION(free, sizeof(FreeBlock));
    free_[size_class] = free->next;
    ASAN_POISON_MEMORY_REGION(free, rounded(size));
    block = free;
  } else if (static_cast<size_t>(end_ - next_) >= rounded(size)) {
    // The pointer advances by the full class size, not by `size`, so the block can later serve any
    // request of its class from the free list.
    block = std::exchange(next_, next_ + rounded(size));
  } else {
    return nullptr;
  }
  ASAN_UNPOISON_MEMORY_REGION(block, size);
  return block;
}

void SmallBlockRegion::release(void* block, size_t size) {
  // `size` must fall in the class the block was allocated for, otherwise it joins the wrong list
  // and is later handed out for requests it may not fit.
  const size_t size_class = class_of(size);
  ASAN_UNPOISON_MEMORY_REGION(block, sizeof(FreeBlock));
  free_[size_class] = new (block) FreeBlock{free_[size_class]};
  ASAN_POISON_MEMORY_REGION(block, rounded(size));
}

bool SmallBlockRegion::resize_in_place(void* block, size_t from, size_t to) {
  // 100 and 112 bytes share class 6, so the block stays; 113 is class 7 and returns false, leaving
  // the block untouched.
  if (!serves(to) || class_of(from) != class_of(to)) return false;
  ASAN_POISON_MEMORY_REGION(block, rounded(from));
  ASAN_UNPOISON_MEMORY_REGION(block, to);
  return true;
}

void SmallBlockRegion::poison_free_space() const {
#ifdef VARNOK_REGION_ASAN
  for (size_t size_class = 0; size_class < kClasses; ++size_class) {
    for (FreeBlock* free = free_[size_class]; free != nullptr;) {
      // The link lives inside the free block, so it is read before the block is poisoned.
      FreeBlock* next = free->next;
      ASAN_POISON_MEMORY_REGION(free, class_bytes(size_class));
      free = next;
    }
  }
  ASAN_POISON_MEMORY_REGION(next_, end_ - next_);
#endif
}

}  // namespace varnok::lua::internal
