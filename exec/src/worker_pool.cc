// Worker threads and their shared FIFO queue.
#include "varnok/exec/worker_pool.h"

#include <algorithm>
#include <utility>

namespace varnok::exec {

size_t WorkerPool::default_thread_count() {
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(size_t threads) {
  threads = std::max<size_t>(1, threads);
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { run_worker(); });
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  Queued queued{std::move(task), std::chrono::steady_clock::now()};
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(queued));
  }
  wake_.notify_one();
}

WorkerPool::Load WorkerPool::load() const {
  std::lock_guard lock(mutex_);
  return Load{.queued = queue_.size(), .busy = busy_};
}

std::chrono::steady_clock::duration WorkerPool::oldest_wait() const {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::chrono::steady_clock::duration::zero();
  return std::chrono::steady_clock::now() - queue_.front().posted;
}

void WorkerPool::run_worker() {
  bool ran_task = false;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      if (ran_task) --busy_;
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Drain before leaving: a queued task may carry a completion callback
      // that must run exactly once.
      if (queue_.empty()) return;
      task = std::move(queue_.front().task);
      queue_.pop_front();
      ++busy_;
    }
    task();
    ran_task = true;
  }
}

}  // namespace varnok::exec
