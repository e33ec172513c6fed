// Parking a fiber on the watcher and continuing it.
#include "varnok/exec/wait_scope.h"

#include <atomic>
#include <utility>

#include "varnok/exec/fiber.h"

namespace varnok::exec {

// Posted work holds this link by shared_ptr, so it may finish after the scope is gone. The
// destructor clears `scope` under the same mutex, so a late wake() does nothing and one in
// progress is waited out.
struct WaitScope::Link {
  std::mutex mutex;
  WaitScope* scope;
  void wake() {
    std::lock_guard lock(mutex);
    if (scope != nullptr) scope->wake();
  }
};

WaitScope::WaitScope(IoWatcher& watcher, WorkerPool* blocking, std::function<void()> continue_later)
    : watcher_(watcher),
      blocking_(blocking),
      link_(std::make_shared<Link>()),
      continue_later_(std::move(continue_later)) {
  link_->scope = this;
}

WaitScope::~WaitScope() {
  std::lock_guard lock(link_->mutex);
  link_->scope = nullptr;
}

// With a pool, kStopped can come back while the work is still queued or running, so whatever it
// refers to must outlive this call. Without a pool it runs right here and blocks the thread.
WaitEnd WaitScope::run_blocking(std::function<void()> work) {
  if (stopped()) return WaitEnd::kStopped;
  if (blocking_ == nullptr) {
    work();
    return WaitEnd::kReady;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  blocking_->post([work = std::move(work), done, link = link_] {
    work();
    done->store(true, std::memory_order_release);
    link->wake();
  });
  // The flag decides, not the wake-up: park() also returns for a wake meant for something else.
  while (!done->load(std::memory_order_acquire)) {
    if (park() == WaitEnd::kStopped) return WaitEnd::kStopped;
  }
  return WaitEnd::kReady;
}

WaitScope* WaitScope::current() {
  Fiber* fiber = Fiber::current();
  return fiber != nullptr ? fiber->wait_scope() : nullptr;
}

bool WaitScope::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

void WaitScope::suspend_unless_woken() {
  {
    std::lock_guard lock(mutex_);
    // A wake that came before the park is used up here instead of being lost. stopped_ stays set,
    // so later parks return at once too.
    if (woken_ || stopped_) {
      woken_ = false;
      return;
    }
    parked_ = true;
  }
  // A wake-up between here and the switch is safe: continue_later runs the
  // fiber on this thread, which it can do only after this run has returned.
  Fiber::suspend();
  std::lock_guard lock(mutex_);
  woken_ = false;
}

WaitEnd WaitScope::park() {
  suspend_unless_woken();
  return stopped() ? WaitEnd::kStopped : WaitEnd::kReady;
}

WaitEnd WaitScope::wait_fds(const std::vector<pollfd>& fds,
                            std::optional<Clock::time_point> deadline) {
  if (stopped()) return WaitEnd::kStopped;
  {
    std::lock_guard lock(mutex_);
    woken_ = false;  // only the watch may end this wait
  }
  std::optional<IoWatcher::Outcome> outcome;
  std::mutex outcome_mutex;
  // The callback can run inside watch() itself, as for a regular file that epoll refuses: outcome
  // is then set and woken_ true, and the first suspend_unless_woken() returns without parking.
  const IoWatcher::WatchId id =
      watcher_.watch(fds, deadline, [this, &outcome, &outcome_mutex](IoWatcher::Outcome ended) {
        {
          std::lock_guard lock(outcome_mutex);
          outcome = ended;
        }
        wake();
      });
  for (;;) {
    suspend_unless_woken();
    if (stopped()) {
      // cancel() waits for a callback in progress: `outcome` lives on this stack.
      watcher_.cancel(id);
      return WaitEnd::kStopped;
    }
    std::lock_guard lock(outcome_mutex);
    if (outcome) {
      return *outcome == IoWatcher::Outcome::kReady ? WaitEnd::kReady : WaitEnd::kTimedOut;
    }
  }
}

WaitEnd WaitScope::sleep_until(Clock::time_point deadline) {
  const WaitEnd end = wait_fds({}, deadline);
  return end == WaitEnd::kStopped ? end : WaitEnd::kTimedOut;
}

void WaitScope::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
    // Whichever of wake() and stop() clears parked_ first continues the fiber; the other finds
    // false and returns, so one park gets one continuation.
    if (!std::exchange(parked_, false)) return;
  }
  continue_later_();
}

void WaitScope::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (!std::exchange(parked_, false)) return;
  }
  continue_later_();
}

}  // namespace varnok::exec
