// The registry of calls in flight and its one-way switch to stopping them.
#include "lambda_server/v1/front/calls_in_flight.h"

#include <utility>
#include <vector>

namespace varnok::lambda_server::v1 {

CallsInFlight::Id CallsInFlight::add(std::function<void()> stop) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      Id id = next_id_++;
      stops_.emplace(id, std::move(stop));
      return id;
    }
  }
  stop();
  return 0;
}

void CallsInFlight::remove(Id id) {
  std::function<void()> dropped;
  std::lock_guard lock(mutex_);
  auto found = stops_.find(id);
  if (found == stops_.end()) return;
  // Destroyed outside the lock: the callback may own the last reference to its call.
  dropped = std::move(found->second);
  stops_.erase(found);
}

void CallsInFlight::stop_all() {
  std::map<Id, std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stops.swap(stops_);
  }
  for (auto& [id, stop] : stops) stop();
}

}  // namespace varnok::lambda_server::v1
