// A fixed set of worker threads serving one FIFO queue of tasks. Lua work runs
// here so that gRPC's own threads never block.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok::exec {

class WorkerPool {
 public:
  // One thread per processor core (at least one).
  static size_t default_thread_count();

  // Starts `threads` workers at once; zero is treated as one so that posted
  // tasks always run.
  explicit WorkerPool(size_t threads);

  // Runs the tasks still queued (including those they post), then joins the
  // workers. Must not be called from a worker thread.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; thread-safe and never waits for a task to run. Tasks run
  // in posting order, each on one worker, and must not throw.
  void post(std::function<void()> task);

  size_t thread_count() const { return threads_.size(); }

  // A snapshot for monitoring: tasks posted and not yet taken by a worker,
  // and workers running a task. Thread-safe; the numbers may be stale by the
  // time the caller reads them.
  struct Load {
    size_t queued = 0;
    size_t busy = 0;
  };
  Load load() const;

  // How long the oldest task still queued has waited for a worker; zero when
  // none waits. Thread-safe, a snapshot like load().
  std::chrono::steady_clock::duration oldest_wait() const;

 private:
  struct Queued {
    std::function<void()> task;
    std::chrono::steady_clock::time_point posted;
  };

  void run_worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Queued> queue_;
  // Kept under mutex_, which a worker takes anyway between tasks.
  size_t busy_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace varnok::exec
