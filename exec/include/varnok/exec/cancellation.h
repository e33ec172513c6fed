// One call's cancellation: fired once by whoever learns that the caller is
// gone (its deadline passed, or it hung up), observed by every stage of the call.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace varnok::exec {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // Fires the cancellation and runs the current callback, once, on this
  // thread. Later calls do nothing.
  void cancel();

  // Lock-free, so that a stage may ask while it holds locks of its own.
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets what runs when the call is cancelled, replacing the earlier callback;
  // runs it at once, on this thread, when the call is already cancelled. The
  // callback runs under this object's lock: it must not call back into it, and
  // a stage must not call on_cancel while holding a lock that its callback takes.
  void on_cancel(std::function<void()> callback);

 private:
  std::mutex mutex_;
  std::atomic<bool> cancelled_{false};
  std::function<void()> callback_;
};

using CancellationPtr = std::shared_ptr<Cancellation>;

}  // namespace varnok::exec
