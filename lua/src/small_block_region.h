// One region of memory per call state from which its small blocks are carved.
//
// A fresh state with the script environment makes thousands of small blocks and frees them
// all at close, so per-call time went largely to the system allocator's bookkeeping. Here a
// small block is a bump of a pointer or a pop from its size's free list, a freed one a push,
// and the region goes back in one piece with the state. The region has a fixed size, so
// blocks of one size freed and never asked for again waste at most that much; past it the
// state's blocks come from the system allocator as before. Under AddressSanitizer only the
// bytes of live blocks may be touched, as with malloc's.
//
// A region may also live in memory it does not own (a state slot, state_slot.h), where it
// serves larger blocks too, in power-of-two classes: the whole of a state's environment is
// then inside it, bookkeeping included, so that a copy of the memory is a copy of the state.
#pragma once

#include <array>
#include <cstddef>
#include <memory>

namespace varnok::lua::internal {

class SmallBlockRegion {
 public:
  // Blocks are handed out in steps of kGranule bytes, which keeps them aligned as malloc's.
  static constexpr size_t kGranule = 16;
  static constexpr size_t kLargestBlock = 512;
  // The largest block a region may be asked to serve: blocks above kLargestBlock come in
  // power-of-two classes up to it.
  static constexpr size_t kLargestRegionBlock = size_t{64} << 10;

  // Owns `bytes` of fresh memory, serving blocks up to kLargestBlock.
  explicit SmallBlockRegion(size_t bytes);
  // Carves `bytes` at `memory`, which outlives it, serving blocks up to `largest_block`
  // (at most kLargestRegionBlock). The memory is poisoned for AddressSanitizer.
  SmallBlockRegion(std::byte* memory, size_t bytes, size_t largest_block);
  ~SmallBlockRegion();
  SmallBlockRegion(const SmallBlockRegion&) = delete;
  SmallBlockRegion& operator=(const SmallBlockRegion&) = delete;

  // A block of `size` bytes, 1 to the largest block; nullptr when the region has none left
  // of that size (or the size is not served).
  void* allocate(size_t size);
  // Whether `block` was handed out by this region.
  bool holds(const void* block) const { return block >= begin_ && block < end_; }
  // Takes back a block this region handed out for `size` bytes.
  void release(void* block, size_t size);
  // Lets a block this region handed out for `from` bytes serve `to` bytes as it is, which
  // it can when both sizes fall in one size class.
  bool resize_in_place(void* block, size_t from, size_t to);

  // The end of the bytes ever handed out: the region's used prefix.
  const std::byte* used_end() const { return next_; }
  // For AddressSanitizer, once the region's memory was written as a whole (restored from a
  // copy) and made accessible: the free blocks and the bytes past used_end() are poisoned
  // again. Does nothing without AddressSanitizer.
  void poison_free_space() const;

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kSmallClasses = kLargestBlock / kGranule;
  // 1 KiB to kLargestRegionBlock.
  static constexpr size_t kLargeClasses = 7;
  static constexpr size_t kClasses = kSmallClasses + kLargeClasses;

  bool serves(size_t size) const { return size != 0 && size <= largest_; }
  static size_t class_of(size_t size);
  static size_t class_bytes(size_t size_class);
  static size_t rounded(size_t size) { return class_bytes(class_of(size)); }

  std::unique_ptr<std::byte[]> owned_;
  std::byte* begin_;
  std::byte* next_;
  std::byte* end_;
  size_t largest_;
  std::array<FreeBlock*, kClasses> free_{};
};

}  // namespace varnok::lua::internal
