// The linear memories of one store and how much of them its budget has counted. WebAssembly
// code grows a memory with `memory.grow` inside the interpreter, out of sight, so the count is
// settled at every boundary where the host gets control back (between slices of a call, on
// entry to a host function, after a run), and in between each memory's maximum is lowered to
// its share of what the budget has left: growth can then never pass the budget unseen.
// Included only by the C++17 engine files.
#pragma once

#include <wabt/interp/interp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "engine.h"

namespace varnok::wasmer {

class CountedMemories {
 public:
  // `budget` may be null: then nothing is counted, and maxima stay as declared.
  CountedMemories(wabt::interp::Store& store, std::unique_ptr<MemoryBudget> budget);
  // Releases everything still counted.
  ~CountedMemories();
  CountedMemories(const CountedMemories&) = delete;
  CountedMemories& operator=(const CountedMemories&) = delete;

  // Whether `bytes` more fit the budget now.
  bool fit(uint64_t bytes) const;
  // Starts following `memory` (once), its present maximum taken as the declared one; its bytes
  // are counted by the next settle().
  void follow(const wabt::interp::Memory::Ptr& memory);
  // Charges what every memory grew by since the last look. False when the budget refused some
  // of it; that growth stays uncounted and is asked for again at the next look.
  bool settle();
  // Lowers each memory's maximum to its size plus its share of what the budget has left.
  void bound();
  // Gives every memory its declared maximum back, as import matching must see it.
  void unbound();
  // Forgets the memories that a collection of the store reclaimed, releasing their bytes.
  void forget_collected();

  // The host's memory:grow: within the declared maximum and the budget, counted at once.
  absl::StatusOr<uint64_t> grow(wabt::interp::Memory& memory, uint64_t delta);

 private:
  struct Followed {
    wabt::interp::Ref ref;
    // The store owns it until a collection reclaims it, which forget_collected() then sees.
    wabt::interp::Memory* memory;
    uint64_t maximum_pages;  // as declared (after the runtime's own limit)
    uint64_t counted_bytes;
  };

  Followed* find(const wabt::interp::Memory& memory);

  wabt::interp::Store& store_;
  std::unique_ptr<MemoryBudget> budget_;
  std::vector<Followed> followed_;
};

}  // namespace varnok::wasmer
