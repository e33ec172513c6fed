// Waiting, with a deadline, for other holders of a shared object to let it go.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

namespace varnok::testing {

// True once `object` has exactly `count` owners (10 seconds at most). The Store client
// lets go of its channel on its own threads shortly after a callback has run (a call that
// completes very fast is freed by the thread that started it), so release is awaited.
template <class T>
bool owners_drop_to(const std::shared_ptr<T>& object, long count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (object.use_count() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace varnok::testing
