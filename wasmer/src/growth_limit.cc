// wabt keeps a memory's type, and with it the maximum that Memory::Grow checks, private and
// const to the outside; it is reached through private_member.h.
#include "growth_limit.h"

#include <algorithm>

#include "private_member.h"

namespace varnok::wasmer {

namespace interp = wabt::interp;

// The tags live beside PrivateMember, in whose namespace the friends it defines are.
namespace internal {

struct MemoryTypeField {
  using type = interp::MemoryType interp::Memory::*;
  friend type member(MemoryTypeField);
};

}  // namespace internal

template struct internal::PrivateMember<internal::MemoryTypeField, &interp::Memory::type_>;

void set_growth_limit(interp::Memory& memory, uint64_t maximum_pages) {
  wabt::Limits& limits = (memory.*member(internal::MemoryTypeField{})).limits;
  limits.has_max = true;
  limits.max = std::max<uint64_t>(maximum_pages, memory.PageSize());
}

}  // namespace varnok::wasmer
