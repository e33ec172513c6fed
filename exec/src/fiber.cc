// Fibers: their stacks, the switch in and out, and what the sanitizers need to
// be told about a switch.
#include "varnok/exec/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "context_switch.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VARNOK_FIBER_ASAN 1
#endif
#if __has_feature(thread_sanitizer)
#define VARNOK_FIBER_TSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VARNOK_FIBER_ASAN)
#define VARNOK_FIBER_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VARNOK_FIBER_TSAN)
#define VARNOK_FIBER_TSAN 1
#endif

#ifdef VARNOK_FIBER_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#ifdef VARNOK_FIBER_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace varnok::exec {
namespace {

// One guard page below every stack: an overflow faults instead of writing
// into whatever lies below.
size_t guard_size() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

void* map_stack() {
  const size_t total = Fiber::kStackSize + guard_size();
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) std::abort();  // no address space left: nothing can run
  if (mprotect(base, guard_size(), PROT_NONE) != 0) std::abort();
  return static_cast<char*>(base) + guard_size();
}

void unmap_stack(void* low) {
  munmap(static_cast<char*>(low) - guard_size(), Fiber::kStackSize + guard_size());
}

// Stacks are kept per thread for reuse: a call needs one, and mapping a fresh
// stack (and unmapping it, which shoots down other cores' TLB entries) would
// cost more than the rest of a small call's set-up. The cache is memory, like
// an allocator's per-thread arena; a few stacks cover the calls a worker has
// in flight at once.
class StackCache {
 public:
  static constexpr size_t kKept = 8;
  static constexpr size_t kHot = size_t{128} << 10;
  ~StackCache() {
    for (void* low : free_) unmap_stack(low);
  }
  void* take() {
    if (free_.empty()) return map_stack();
    void* low = free_.back();
    free_.pop_back();
    return low;
  }
  void give(void* low) {
    if (free_.size() >= kKept) {
      unmap_stack(low);
      return;
    }
    // A deep recursion once must not keep megabytes resident in the cache; the
    // top, where every call's frames are, stays.
    give_back_deep_pages(low);
    free_.push_back(low);
  }

 private:
  // Only the pages that are resident: giving back a range makes the kernel
  // flush the TLB on every core the process runs on, a cost each call paid
  // although a call rarely reaches below the top.
  void give_back_deep_pages(void* low) {
    const size_t page = guard_size();
    const size_t deep = Fiber::kStackSize - kHot;
    resident_.resize(deep / page);
    if (mincore(low, deep, resident_.data()) != 0) {
      madvise(low, deep, MADV_DONTNEED);
      return;
    }
    // Stacks grow down: the deepest resident page bounds what is handed back,
    // from there up to the top's lower edge.
    size_t first = 0;
    while (first < resident_.size() && (resident_[first] & 1) == 0) ++first;
    if (first == resident_.size()) return;
    madvise(static_cast<char*>(low) + first * page, deep - first * page, MADV_DONTNEED);
  }

  std::vector<void*> free_;
  std::vector<unsigned char> resident_;
};

StackCache& stack_cache() {
  thread_local StackCache cache;
  return cache;
}

thread_local Fiber* running_fiber = nullptr;

}  // namespace

struct Fiber::Stack {
  void* low = stack_cache().take();
  ~Stack() { stack_cache().give(low); }
};

// What AddressSanitizer and ThreadSanitizer must hear about each switch, so
// that they track the right stack; empty in other builds.
struct Fiber::SanitizerState {
#ifdef VARNOK_FIBER_ASAN
  void* fiber_fake_stack = nullptr;
  void* caller_fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
#ifdef VARNOK_FIBER_TSAN
  void* fiber = __tsan_create_fiber(0);
  void* caller = nullptr;
  ~SanitizerState() { __tsan_destroy_fiber(fiber); }
#endif
};

Fiber::Fiber(std::function<void()> body, WaitScope* waits)
    : body_(std::move(body)),
      waits_(waits),
      stack_(std::make_unique<Stack>()),
      sanitizer_(std::make_unique<SanitizerState>()) {
#ifdef VARNOK_FIBER_ASAN
  // A reused stack keeps the redzones of the frames its last fiber never returned from.
  __asan_unpoison_memory_region(stack_->low, kStackSize);
#endif
  fiber_sp_ = internal::prepare_stack(stack_->low, kStackSize, &Fiber::entry, this);
}

Fiber::~Fiber() {
  // A suspended fiber's frames may own resources: dropping them is a bug.
  if (started_ && !finished_) std::abort();
}

Fiber* Fiber::current() { return running_fiber; }

const void* Fiber::current_stack_low() {
  return running_fiber != nullptr ? running_fiber->stack_->low : nullptr;
}

bool Fiber::run() {
  if (finished_) return true;
  started_ = true;
  switch_in();
  return finished_;
}

void Fiber::suspend() {
  Fiber* self = running_fiber;
  if (self == nullptr) std::abort();  // not on a fiber: nothing to return to
  self->switch_out();
}

void Fiber::switch_in() {
  previous_ = std::exchange(running_fiber, this);
#ifdef VARNOK_FIBER_ASAN
  __sanitizer_start_switch_fiber(&sanitizer_->caller_fake_stack, stack_->low, kStackSize);
#endif
#ifdef VARNOK_FIBER_TSAN
  sanitizer_->caller = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(sanitizer_->fiber, 0);
#endif
  varnok_exec_switch_stack(&caller_sp_, fiber_sp_);
  // Back on the caller's stack: the fiber suspended or returned.
#ifdef VARNOK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(sanitizer_->caller_fake_stack, nullptr, nullptr);
#endif
  running_fiber = previous_;
}

void Fiber::switch_out() {
#ifdef VARNOK_FIBER_ASAN
  // A finished fiber's fake stack frames are released (null save slot).
  __sanitizer_start_switch_fiber(finished_ ? nullptr : &sanitizer_->fiber_fake_stack,
                                 sanitizer_->caller_bottom, sanitizer_->caller_size);
#endif
#ifdef VARNOK_FIBER_TSAN
  __tsan_switch_to_fiber(sanitizer_->caller, 0);
#endif
  varnok_exec_switch_stack(&fiber_sp_, caller_sp_);
  // Continued by run().
#ifdef VARNOK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(sanitizer_->fiber_fake_stack, &sanitizer_->caller_bottom,
                                  &sanitizer_->caller_size);
#endif
}

void Fiber::entry(void* argument) {
  auto* self = static_cast<Fiber*>(argument);
#ifdef VARNOK_FIBER_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->sanitizer_->caller_bottom,
                                  &self->sanitizer_->caller_size);
#endif
  {
    std::function<void()> body = std::move(self->body_);
    body();
  }
  self->finished_ = true;
  self->switch_out();
  std::abort();  // a finished fiber is never continued
}

}  // namespace varnok::exec
