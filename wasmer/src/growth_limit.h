// Lowering how far WebAssembly code may grow a linear memory by itself. `memory.grow` runs
// inside the interpreter and cannot be watched, so a memory's maximum is what bounds it.
// Included only by the C++17 engine files.
#pragma once

#include <wabt/interp/interp.h>

#include <cstdint>

namespace varnok::wasmer {

// Sets the maximum in pages that `memory.grow` inside WebAssembly checks against; never below
// the memory's current size. Import matching reads the same maximum, so callers restore the
// declared one before instantiating.
void set_growth_limit(wabt::interp::Memory& memory, uint64_t maximum_pages);

}  // namespace varnok::wasmer
