// The initial frame of a fresh stack for context_switch_aarch64.S.
#include <cstdint>
#include <cstring>

#include "context_switch.h"

extern "C" void varnok_exec_stack_start();

namespace varnok::exec::internal {

void* prepare_stack(void* low, size_t size, void (*entry)(void*), void* argument) {
  // The switch restores 160 bytes of registers and returns through x30 to the
  // start frame, with the stack pointer at `top` (16-byte aligned).
  auto top = (reinterpret_cast<uintptr_t>(low) + size) & ~uintptr_t{15};
  auto* frame = reinterpret_cast<uint64_t*>(top - 160);
  std::memset(frame, 0, 160);
  frame[0] = reinterpret_cast<uint64_t>(argument);                   // x19
  frame[1] = reinterpret_cast<uint64_t>(entry);                      // x20
  frame[11] = reinterpret_cast<uint64_t>(&varnok_exec_stack_start);  // x30
  return frame;
}

}  // namespace varnok::exec::internal
