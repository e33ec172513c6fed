// Counts wake-ups delivered from any thread and lets a test wait for them with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace varnok::testing {

class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      ++wakes_;
    }
    woken_.notify_all();
  }

  int count() const {
    std::lock_guard lock(mutex_);
    return wakes_;
  }

  // Whether `wakes` wake-ups in all have come within a generous deadline; a test that hangs
  // instead would say nothing about which wake-up went missing.
  bool wait_for(int wakes) const {
    std::unique_lock lock(mutex_);
    return woken_.wait_for(lock, std::chrono::seconds(10), [&] { return wakes_ >= wakes; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
  int wakes_ = 0;
};

// A callback that notifies `signal` and holds it alive: a callback may still be waking it after
// the object it was handed to is gone.
inline std::function<void()> waker_of(const std::shared_ptr<WakeSignal>& signal) {
  return [signal] { signal->notify(); };
}

}  // namespace varnok::testing
