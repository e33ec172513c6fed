// A pin to one worker of a pool, taken by a task on that worker, with the worker's thread:
// for tests of the work pinned to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "varnok/exec/worker_pool.h"

namespace varnok::testing {

struct PinnedWorker {
  exec::WorkerPool::Pin pin;
  std::thread::id thread;
};

// Nullopt, with a test failure, when no worker took the pin within `patience`.
inline std::optional<PinnedWorker> pin_a_worker(exec::WorkerPool& pool,
                                                std::chrono::milliseconds patience) {
  std::mutex mutex;
  std::condition_variable taken;
  PinnedWorker pinned;
  pool.post([&] {
    std::lock_guard lock(mutex);
    pinned.pin = pool.pin_current();
    pinned.thread = std::this_thread::get_id();
    taken.notify_all();
  });
  std::unique_lock lock(mutex);
  if (!taken.wait_for(lock, patience, [&] { return bool(pinned.pin); })) {
    ADD_FAILURE() << "no worker took the pin";
    // The task still refers to this frame: wait for it, however long it takes.
    taken.wait(lock, [&] { return bool(pinned.pin); });
    return std::nullopt;
  }
  return pinned;
}

}  // namespace varnok::testing
