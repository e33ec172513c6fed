// One region of memory per call state from which its small blocks are carved.
//
// A fresh state with the script environment makes thousands of small blocks and frees them
// all at close, so per-call time went largely to the system allocator's bookkeeping. Here a
// small block is a bump of a pointer or a pop from its size's free list, a freed one a push,
// and the region goes back in one piece with the state. The region has a fixed size, so
// blocks of one size freed and never asked for again waste at most that much; past it the
// state's blocks come from the system allocator as before. Under AddressSanitizer only the
// bytes of live blocks may be touched, as with malloc's.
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

  explicit SmallBlockRegion(size_t bytes);
  ~SmallBlockRegion();
  SmallBlockRegion(const SmallBlockRegion&) = delete;
  SmallBlockRegion& operator=(const SmallBlockRegion&) = delete;

  // A block of `size` bytes, 1 to kLargestBlock; nullptr when the region has none left of
  // that size (or the size is not small).
  void* allocate(size_t size);
  // Whether `block` was handed out by this region.
  bool holds(const void* block) const { return block >= begin() && block < end_; }
  // Takes back a block this region handed out for `size` bytes.
  void release(void* block, size_t size);
  // Lets a block this region handed out for `from` bytes serve `to` bytes as it is, which
  // it can when both sizes fall in one size class.
  bool resize_in_place(void* block, size_t from, size_t to);

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  static constexpr size_t kClasses = kLargestBlock / kGranule;

  static bool is_small(size_t size) { return size != 0 && size <= kLargestBlock; }
  static size_t class_of(size_t size) { return (size - 1) / kGranule; }
  static size_t rounded(size_t size) { return (class_of(size) + 1) * kGranule; }
  const std::byte* begin() const { return memory_.get(); }

  std::unique_ptr<std::byte[]> memory_;
  std::byte* next_;
  std::byte* end_;
  std::array<FreeBlock*, kClasses> free_{};
};

}  // namespace varnok::lua::internal
