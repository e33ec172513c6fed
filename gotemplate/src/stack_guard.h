// Knows how much of the current thread's stack is left, so that recursive parsing and
// execution can stop with an error well before the stack runs out, whatever the thread's
// stack size.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

#include "varnok/exec/fiber.h"

namespace varnok::gotemplate {

class StackGuard {
 public:
  // Room kept free below the check, for formatting the error and unwinding.
  static constexpr size_t kReserve = size_t{256} << 10;

  StackGuard() : limit_(limit_for_current_stack()) {}

  bool exhausted() const {
    return limit_ != 0 && reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < limit_;
  }

 private:
  // A call's renders run on its fiber, whose stack is not the thread's.
  static uintptr_t limit_for_current_stack() {
    if (const void* low = exec::Fiber::current_stack_low()) {
      static_assert(exec::Fiber::kStackSize > 2 * kReserve);
      return reinterpret_cast<uintptr_t>(low) + kReserve;
    }
    return limit_for_this_thread();
  }

  // The bounds are looked up once per thread: for the main thread the lookup reads
  // /proc/self/maps, far too slow to repeat for every render.
  static uintptr_t limit_for_this_thread() {
    thread_local const uintptr_t limit = compute_limit();
    return limit;
  }

  static uintptr_t compute_limit() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
    uintptr_t limit = 0;
    void* low = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &low, &size) == 0 && size > 2 * kReserve) {
      limit = reinterpret_cast<uintptr_t>(low) + kReserve;
    }
    pthread_attr_destroy(&attr);
    return limit;
  }

  uintptr_t limit_;  // 0: unknown stack bounds; only the depth limits apply
};

}  // namespace varnok::gotemplate
