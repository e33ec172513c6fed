// Collects the result of one asynchronous operation that reports through a store::Callback
// (StoreClient calls, file generations) for a test to wait on.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "varnok/store_client/store_client.h"

namespace varnok::testing {

template <class T>
class Outcome {
 public:
  // The callback owns the shared state, so a late run after a failed test stays harmless.
  store::Callback<T> callback() {
    return [state = state_](absl::StatusOr<T> result) {
      // A second run would be a fault of the caller; count it instead of crashing.
      if (state->calls.fetch_add(1) == 0) {
        state->thread.store(std::this_thread::get_id());
        state->promise.set_value(std::move(result));
      }
    };
  }

  // The result, or DEADLINE_EXCEEDED "no callback" when none came within `timeout`.
  absl::StatusOr<T> get(std::chrono::seconds timeout = std::chrono::seconds(20)) {
    if (future_.wait_for(timeout) != std::future_status::ready) {
      return absl::DeadlineExceededError("no callback");
    }
    return future_.get();
  }

  int calls() const { return state_->calls.load(); }

  // The thread the first run happened on (a default id before it).
  std::thread::id thread() const { return state_->thread.load(); }

 private:
  struct State {
    std::promise<absl::StatusOr<T>> promise;
    std::atomic<int> calls{0};
    std::atomic<std::thread::id> thread;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::future<absl::StatusOr<T>> future_ = state_->promise.get_future();
};

}  // namespace varnok::testing
