// The initial frame of a fresh stack for context_switch_x86_64.S.
#include <cstdint>
#include <cstring>

#include "context_switch.h"

extern "C" void varnok_exec_stack_start();

namespace varnok::exec::internal {

void* prepare_stack(void* low, size_t size, void (*entry)(void*), void* argument) {
  // After the switch pops the saved registers, `ret` jumps to the start frame
  // with the stack pointer at `top`, 16-byte aligned, so that its call leaves
  // entry() the alignment the ABI gives every function.
  auto top = (reinterpret_cast<uintptr_t>(low) + size) & ~uintptr_t{15};
  auto* slot = reinterpret_cast<uint64_t*>(top);
  *--slot = reinterpret_cast<uint64_t>(&varnok_exec_stack_start);
  *--slot = 0;                                     // rbp
  *--slot = 0;                                     // rbx
  *--slot = reinterpret_cast<uint64_t>(argument);  // r12
  *--slot = reinterpret_cast<uint64_t>(entry);     // r13
  *--slot = 0;                                     // r14
  *--slot = 0;                                     // r15
  // MXCSR and the x87 control word at their defaults.
  const uint32_t mxcsr = 0x1f80;
  const uint16_t fpu_control = 0x037f;
  --slot;
  std::memcpy(reinterpret_cast<char*>(slot), &mxcsr, sizeof mxcsr);
  std::memcpy(reinterpret_cast<char*>(slot) + 4, &fpu_control, sizeof fpu_control);
  return slot;
}

}  // namespace varnok::exec::internal
