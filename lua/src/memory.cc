// The counting system allocator of call states and the memory accounting
// offered to host code.
#include "varnok/lua/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "memory_account.h"

namespace varnok::lua {
namespace internal {
namespace {

// glibc keeps freed small blocks in its arenas and gives back to the system
// only a free top of each; a Lua heap is almost all small blocks (and so are
// the template values and JSON documents charged to it), so after a big call
// most of its pages stay resident although free. malloc_trim hands every free
// page back, but walks all arenas under their locks, so it is reserved for
// states that grew past this: a state below it leaves at most this much per
// worker, which the next calls reuse.
constexpr size_t kReturnToSystemAfterPeak = size_t{16} << 20;

void* allocate_outside(StateHeap& heap, size_t size) {
  return heap.outside != nullptr ? heap.outside->allocate(size) : std::malloc(size);
}

void release_block(StateHeap& heap, void* block, size_t size) {
  if (block == nullptr) return;
  if (heap.small_blocks.holds(block)) {
    heap.small_blocks.release(block, size);
  } else if (heap.outside != nullptr) {
    heap.outside->release(block);
  } else {
    std::free(block);
  }
}

// Blocks come from the region while it has room; a block from outside stays there.
void* resize_block(StateHeap& heap, void* block, size_t held, size_t wanted) {
  const bool in_region = block != nullptr && heap.small_blocks.holds(block);
  if (block != nullptr && !in_region) {
    return heap.outside != nullptr ? heap.outside->resize(block, wanted)
                                   : std::realloc(block, wanted);
  }
  if (in_region && heap.small_blocks.resize_in_place(block, held, wanted)) return block;
  void* fresh = heap.small_blocks.allocate(wanted);
  if (fresh == nullptr) fresh = allocate_outside(heap, wanted);
  if (fresh == nullptr || block == nullptr) return fresh;
  std::memcpy(fresh, block, std::min(held, wanted));
  heap.small_blocks.release(block, held);
  return fresh;
}

// A large new block's pages are made a MiB at a time, with a look at a repeated stop request
// between pieces: making them is most of what a large allocation costs (80 of the 88 ms that
// LuaJIT takes for a table of 30 million entries; filling it is the rest), and LuaJIT would
// make them all at once as it fills the block. False, with the block still to be freed, once
// the request is seen: the allocation then fails as it would a moment later.
constexpr size_t kMadeInPiecesFromBytes = size_t{16} << 20;
constexpr size_t kPageBytes = 4096;
constexpr size_t kPieceBytes = size_t{1} << 20;

bool make_pages_unless_stopping(const StateHeap& heap, void* block, size_t size) {
  auto* bytes = static_cast<volatile char*>(block);
  for (size_t piece = 0; piece < size; piece += kPieceBytes) {
    if (heap.stopping.load(std::memory_order_relaxed)) return false;
    const size_t end = std::min(size, piece + kPieceBytes);
    for (size_t at = piece; at < end; at += kPageBytes) bytes[at] = 0;
  }
  return true;
}

}  // namespace

void OutsideBlocks::attach(Link* link) {
  link->previous = &head_;
  link->next = head_.next;
  head_.next->previous = link;
  head_.next = link;
}

void OutsideBlocks::detach(Link* link) {
  link->previous->next = link->next;
  link->next->previous = link->previous;
}

void* OutsideBlocks::allocate(size_t size) {
  auto* link = static_cast<Link*>(std::malloc(sizeof(Link) + size));
  if (link == nullptr) return nullptr;
  attach(link);
  return link + 1;
}

void* OutsideBlocks::resize(void* block, size_t size) {
  Link* link = static_cast<Link*>(block) - 1;
  detach(link);
  auto* moved = static_cast<Link*>(std::realloc(link, sizeof(Link) + size));
  // A failed realloc leaves the block where it was, still the state's.
  attach(moved != nullptr ? moved : link);
  return moved != nullptr ? moved + 1 : nullptr;
}

void OutsideBlocks::release(void* block) {
  Link* link = static_cast<Link*>(block) - 1;
  detach(link);
  std::free(link);
}

void OutsideBlocks::free_all() {
  while (!empty()) {
    Link* link = head_.next;
    detach(link);
    std::free(link);
  }
}

StateHeap::StateHeap(size_t limit, size_t region) : small_blocks(region) { account.limit = limit; }

StateHeap::StateHeap(std::byte* memory, size_t bytes, StateSlot* slot, OutsideBlocks* outside)
    : small_blocks(memory, bytes, SmallBlockRegion::kLargestRegionBlock),
      slot(slot),
      outside(outside) {}

void* counting_allocate(void* ud, void* block, size_t old_size, size_t new_size) {
  auto* heap = static_cast<StateHeap*>(ud);
  MemoryAccount& account = heap->account;
  // LuaJIT passes the old size of a block it resizes or frees, 0 for new ones.
  const size_t held = block == nullptr ? 0 : old_size;
  if (new_size == 0) {
    release_block(*heap, block, held);
    account.remove(held);
    return nullptr;
  }
  if (new_size > held && account.script_depth > 0 &&
      (heap->stopping.load(std::memory_order_relaxed) || !account.admits_script(new_size - held))) {
    return nullptr;
  }
  void* resized = resize_block(*heap, block, held, new_size);
  if (resized == nullptr) return nullptr;
  if (block == nullptr && new_size >= kMadeInPiecesFromBytes && account.script_depth > 0 &&
      !make_pages_unless_stopping(*heap, resized, new_size)) {
    release_block(*heap, resized, new_size);
    return nullptr;
  }
  account.remove(held);
  account.add(new_size);
  return resized;
}

StateHeap* heap_of(lua_State* L) {
  void* ud = nullptr;
  if (lua_getallocf(L, &ud) != counting_allocate) return nullptr;
  return static_cast<StateHeap*>(ud);
}

MemoryAccount* account_of(lua_State* L) {
  StateHeap* heap = heap_of(L);
  return heap == nullptr ? nullptr : &heap->account;
}

void close_heap(StateHeap* heap) {
  std::unique_ptr<StateHeap> closed(heap);
  if (closed->account.peak >= kReturnToSystemAfterPeak) {
    closed.reset();
    malloc_trim(0);
  }
}

void return_to_system_after(const StateHeap& heap) {
  if (heap.account.peak >= kReturnToSystemAfterPeak) malloc_trim(0);
}

}  // namespace internal

std::optional<MemoryUse> memory_use(lua_State* L) {
  const internal::MemoryAccount* account = internal::account_of(L);
  if (account == nullptr) return std::nullopt;
  return MemoryUse{account->in_use, account->peak};
}

bool charge_memory(lua_State* L, size_t bytes) { return HostMemory(L).charge(bytes); }

void release_memory(lua_State* L, size_t bytes) { HostMemory(L).release(bytes); }

HostMemory::HostMemory(lua_State* L) : account_(internal::account_of(L)) {}

std::optional<size_t> HostMemory::available() const {
  if (account_ == nullptr || account_->limit == 0) return std::nullopt;
  return account_->limit - std::min(account_->in_use, account_->limit);
}

bool HostMemory::charge(size_t bytes) {
  if (account_ == nullptr) return true;
  if (!account_->admits(bytes)) return false;
  account_->add(bytes);
  return true;
}

void HostMemory::release(size_t bytes) {
  if (account_ != nullptr) account_->remove(bytes);
}

}  // namespace varnok::lua
