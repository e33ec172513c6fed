// Worker threads, their shared FIFO queue and their own queues, how an idle
// worker is found and woken, and the replacement of stuck workers.
#include "varnok/exec/worker_pool.h"

#include <algorithm>
#include <utility>

namespace varnok::exec {

struct WorkerPool::Worker {
  WorkerId id;
  std::deque<std::function<void()>> pinned;
  bool busy = false;
  size_t pins = 0;
  // Replaced: serves only its pinned tasks once its stuck task returns, then ends.
  bool retired = false;
  bool ended = false;
  // Waiting on `wake`; whoever clears it notifies. Each worker sleeps on a
  // condition variable of its own, so that a wake-up reaches the one worker
  // meant and no other.
  bool asleep = false;
  // Woken for a task of the shared queue, and counted in Shared::waking until
  // it looks.
  bool claims_shared = false;
  std::condition_variable wake;
  std::thread thread;
};

// What the threads share with the pool; a replaced thread that is still stuck
// when the pool goes keeps it alive.
struct WorkerPool::Shared {
  struct Queued {
    std::function<void()> task;
    std::chrono::steady_clock::time_point posted;
  };
  mutable std::mutex mutex;
  std::deque<Queued> queue;
  std::vector<std::unique_ptr<Worker>> workers;  // indexed by WorkerId
  // Workers asleep that serve the shared queue; the last to fall asleep is
  // woken first, its caches still warm.
  std::vector<Worker*> idle;
  // Workers woken for the shared queue and not yet looking: a post wakes a
  // sleeper only when the queue holds more tasks than these will take.
  size_t waking = 0;
  size_t busy = 0;
  size_t stuck = 0;
  size_t max_stuck = 0;
  bool stopping = false;

  // Takes `worker` out of its sleep; the caller notifies it once the mutex is
  // released.
  void rouse_locked(Worker& worker) {
    worker.asleep = false;
    auto at = std::find(idle.begin(), idle.end(), &worker);
    if (at != idle.end()) idle.erase(at);
  }

  // A worker finishing its task takes the next one without being woken; only tasks no one
  // is coming for wake a sleeper. Returns the one roused, to be notified once the mutex is
  // released, or nullptr.
  Worker* wake_for_queue_locked() {
    if (queue.size() <= waking || idle.empty()) return nullptr;
    Worker* woken = idle.back();
    rouse_locked(*woken);
    woken->claims_shared = true;
    ++waking;
    return woken;
  }
};

namespace {
// Which pool and worker the current thread serves, for pin_current().
thread_local const void* current_pool = nullptr;
thread_local WorkerPool::WorkerId current_id = WorkerPool::kNoWorker;
}  // namespace

// Runs posted tasks on a fixed group of threads that share one queue. post adds a task and wakes
// one worker; run_worker takes the oldest, runs it outside the lock and comes back for more. The
// destructor sets stopping_, and workers leave only once they find the queue empty.
size_t WorkerPool::default_thread_count() {
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

WorkerPool::WorkerPool(size_t threads, size_t max_stuck)
    : size_(std::max<size_t>(1, threads)), shared_(std::make_shared<Shared>()) {
  std::lock_guard lock(shared_->mutex);
  shared_->max_stuck = max_stuck != 0 ? max_stuck : 4 * size_;
  for (size_t i = 0; i < size_; ++i) start_worker_locked();
}

void WorkerPool::start_worker_locked() {
  auto worker = std::make_unique<Worker>();
  worker->id = shared_->workers.size();
  Worker* raw = worker.get();
  shared_->workers.push_back(std::move(worker));
  raw->thread = std::thread(&WorkerPool::run_worker, shared_, raw);
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    shared_->idle.clear();
    for (auto& worker : shared_->workers) {
      worker->asleep = false;
      worker->wake.notify_one();
      // A replaced worker may never return from its task: it is not waited for.
      if (worker->retired && !worker->ended) {
        worker->thread.detach();
      } else {
        joinable.push_back(std::move(worker->thread));
      }
    }
  }
  for (std::thread& thread : joinable) thread.join();
}

void WorkerPool::post(std::function<void()> task) {
  Worker* woken = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->queue.push_back({std::move(task), std::chrono::steady_clock::now()});
    woken = shared_->wake_for_queue_locked();
  }
  // The worker cannot go away: workers live as long as `shared_`.
  if (woken != nullptr) woken->wake.notify_one();
}

void WorkerPool::post_to(const Pin& pin, std::function<void()> task) {
  if (!pin) {
    post(std::move(task));
    return;
  }
  Worker* woken = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    Worker& worker = *shared_->workers[pin.worker_];
    worker.pinned.push_back(std::move(task));
    // A busy worker finds the task once its current one returns, without being
    // woken; this covers a fiber woken from its own worker too.
    if (worker.asleep) {
      shared_->rouse_locked(worker);
      woken = &worker;
    }
  }
  if (woken != nullptr) woken->wake.notify_one();
}

WorkerPool::Pin WorkerPool::pin_current() {
  Pin pin;
  if (current_pool != shared_.get()) return pin;
  std::lock_guard lock(shared_->mutex);
  ++shared_->workers[current_id]->pins;
  pin.shared_ = shared_;
  pin.worker_ = current_id;
  return pin;
}

WorkerPool::Pin& WorkerPool::Pin::operator=(Pin&& other) noexcept {
  if (this != &other) {
    release();
    shared_ = std::move(other.shared_);
    worker_ = std::exchange(other.worker_, kNoWorker);
  }
  return *this;
}

void WorkerPool::Pin::release() {
  if (!shared_) return;
  Worker* woken = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    Worker& worker = *shared_->workers[worker_];
    --worker.pins;
    // Only a replaced worker waits for its last pin to go: it ends then.
    if (worker.retired && worker.pins == 0 && worker.asleep) {
      shared_->rouse_locked(worker);
      woken = &worker;
    }
  }
  if (woken != nullptr) woken->wake.notify_one();
  shared_.reset();
  worker_ = kNoWorker;
}

WorkerPool::Replaced WorkerPool::replace_stuck(WorkerId id) {
  {
    std::lock_guard lock(shared_->mutex);
    if (id >= shared_->workers.size()) return Replaced::kNotStuck;
    Worker& worker = *shared_->workers[id];
    if (!worker.busy || worker.retired || worker.ended) return Replaced::kNotStuck;
    if (shared_->stopping) return Replaced::kNotStuck;
    if (shared_->stuck >= shared_->max_stuck) return Replaced::kLimitReached;
    worker.retired = true;
    ++shared_->stuck;
    start_worker_locked();
  }
  return Replaced::kReplaced;
}

WorkerPool::Load WorkerPool::load() const {
  std::lock_guard lock(shared_->mutex);
  return Load{.queued = shared_->queue.size(), .busy = shared_->busy, .stuck = shared_->stuck};
}

std::chrono::steady_clock::duration WorkerPool::oldest_wait() const {
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.empty()) return std::chrono::steady_clock::duration::zero();
  return std::chrono::steady_clock::now() - shared_->queue.front().posted;
}

void WorkerPool::run_worker(std::shared_ptr<Shared> shared, Worker* self) {
  current_pool = shared.get();
  current_id = self->id;
  std::unique_lock lock(shared->mutex);
  for (;;) {
    if (self->busy) {
      self->busy = false;
      --shared->busy;
    }
    if (self->claims_shared) {
      self->claims_shared = false;
      --shared->waking;
    }
    std::function<void()> task;
    Worker* woken = nullptr;
    if (!self->pinned.empty()) {
      task = std::move(self->pinned.front());
      self->pinned.pop_front();
      // It may have been woken for a shared task that its pinned one now goes before.
      woken = shared->wake_for_queue_locked();
    } else if (!self->retired && !shared->queue.empty()) {
      task = std::move(shared->queue.front().task);
      shared->queue.pop_front();
    }
    if (task) {
      self->busy = true;
      ++shared->busy;
      lock.unlock();
      if (woken != nullptr) woken->wake.notify_one();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    // A replaced worker stays while fibers pinned to it may still be continued.
    if (self->retired && self->pins == 0) {
      self->ended = true;
      --shared->stuck;
      return;
    }
    // Drained before leaving: a queued task may carry a completion callback
    // that must run exactly once, and it has been taken above.
    if (shared->stopping) return;

    self->asleep = true;
    if (!self->retired) shared->idle.push_back(self);
    self->wake.wait(lock, [&] { return !self->asleep; });
  }
}

}  // namespace varnok::exec
