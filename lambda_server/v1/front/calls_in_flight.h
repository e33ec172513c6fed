// The RunLambda calls being answered, so that a drain can stop those still running when its
// grace is over.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace varnok::lambda_server::v1 {

// Thread-safe. Each entry is how to stop one call the way its deadline would.
class CallsInFlight {
 public:
  using Id = uint64_t;

  // Registers a call. Once stop_all() has run, `stop` runs at once instead, on this thread.
  Id add(std::function<void()> stop);
  // The call is over; its stop is dropped. Unknown ids are ignored.
  void remove(Id id);
  // Runs the stop of every registered call (outside the lock, so that a stop may end its
  // call at once), and of every call added from now on.
  void stop_all();

 private:
  std::mutex mutex_;
  std::map<Id, std::function<void()>> stops_;
  Id next_id_ = 1;
  bool stopping_ = false;
};

}  // namespace varnok::lambda_server::v1
