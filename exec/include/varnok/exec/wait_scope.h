// The waits of one fiber (one call's Lua code): code running on the fiber asks
// to wait for descriptors, a deadline or a wake-up, and the fiber parks until
// then; the fiber's driver continues it through `continue_later`. Once the
// scope is stopped (the call's caller is gone), every wait ends at once with
// kStopped, a parked one included, so the fiber can unwind and end.
//
// Code that can wait from anywhere (LuaSocket's poll, os.execute) finds the
// scope of the running fiber with current(); on a thread's own stack there is
// none and it waits the ordinary, blocking way.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "varnok/exec/io_watcher.h"
#include "varnok/exec/worker_pool.h"

namespace varnok::exec {

enum class WaitEnd { kReady, kTimedOut, kStopped };

class WaitScope {
 public:
  using Clock = IoWatcher::Clock;

  // `continue_later` is called (from any thread, at most once per park) when a
  // parked fiber may continue; it must arrange for Fiber::run() on the thread
  // that ran the fiber, after the current run has returned.
  // `blocking` runs work that can only block (name lookups); without one,
  // such work runs on the fiber's own thread.
  WaitScope(IoWatcher& watcher, WorkerPool* blocking, std::function<void()> continue_later);
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;

  // The scope of the fiber running on this thread, or null.
  static WaitScope* current();

  // ---- On the fiber ---------------------------------------------------------
  // Until one of `fds` is ready, `deadline` passes, or the scope is stopped.
  WaitEnd wait_fds(const std::vector<pollfd>& fds, std::optional<Clock::time_point> deadline);
  WaitEnd sleep_until(Clock::time_point deadline);
  // Until wake() (also one that came since the last park) or the stop.
  WaitEnd park();
  bool stopped() const;
  // Runs `work` on the blocking pool and parks until it has run. Stopped, the
  // fiber goes on at once while `work` runs to its end, so `work` must own
  // everything it touches and the caller must not read what it produces.
  WaitEnd run_blocking(std::function<void()> work);

  // ---- From any thread ------------------------------------------------------
  // Ends the current or next park().
  void wake();
  // Ends every wait from now on with kStopped.
  void stop();

 private:
  // Suspends the fiber unless woken or stopped since `woken_` was last cleared.
  void suspend_unless_woken();

  // What work on other threads wakes the scope through: outlives the scope.
  struct Link;
  IoWatcher& watcher_;
  WorkerPool* blocking_;
  std::shared_ptr<Link> link_;
  std::function<void()> continue_later_;
  mutable std::mutex mutex_;
  bool woken_ = false;
  bool parked_ = false;
  bool stopped_ = false;
};

}  // namespace varnok::exec
