// The machine-level stack switch under exec::Fiber.
#pragma once

#include <cstddef>

extern "C" {
// Saves the callee-saved registers on the current stack, stores the stack
// pointer in *save, and continues on the stack `to` as saved by an earlier
// switch or made by varnok_exec_prepare_stack.
void varnok_exec_switch_stack(void** save, void* to);
}

namespace varnok::exec::internal {

// Lays out a fresh stack [low, low + size) so that switching to the returned
// pointer calls entry(argument) on it. entry must never return.
void* prepare_stack(void* low, size_t size, void (*entry)(void*), void* argument);

}  // namespace varnok::exec::internal
