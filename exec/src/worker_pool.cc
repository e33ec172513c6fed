// Worker threads, their shared FIFO queue and their own queues, how an idle
// worker is found and woken, and the replacement of stuck workers.
#include "varnok/exec/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

namespace varnok::exec {
namespace {

// What a spinning worker does between two looks at the queues: tells the core
// (and a hyperthread sibling) that this is a wait.
inline void relax_cpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield" ::: "memory");
#endif
}

}  // namespace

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
  // Workers that will look at the shared queue without being woken: those
  // spinning, and those woken and not yet looking. A post wakes a sleeper only
  // when the queue holds more tasks than these will take.
  size_t spinning = 0;
  size_t waking = 0;
  // Bumped by every post, under the mutex; spinning workers watch it
  // without taking the mutex.
  std::atomic<uint64_t> posts{0};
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
};

namespace {
// Which pool and worker the current thread serves, for pin_current().
thread_local const void* current_pool = nullptr;
thread_local WorkerPool::WorkerId current_id = WorkerPool::kNoWorker;
}  // namespace

size_t WorkerPool::default_thread_count() {
  return std::max<size_t>(1, std::thread::hardware_concurrency());
}

size_t WorkerPool::default_spinning_workers(size_t threads) {
  return std::max<size_t>(1, threads / 4);
}

WorkerPool::WorkerPool(size_t threads, size_t max_stuck)
    : WorkerPool(threads, max_stuck, Spin{.workers = default_spinning_workers(threads)}) {}

WorkerPool::WorkerPool(size_t threads, size_t max_stuck, Spin spin)
    : size_(std::max<size_t>(1, threads)), spin_(spin), shared_(std::make_shared<Shared>()) {
  std::lock_guard lock(shared_->mutex);
  shared_->max_stuck = max_stuck != 0 ? max_stuck : 4 * size_;
  for (size_t i = 0; i < size_; ++i) start_worker_locked();
}

void WorkerPool::start_worker_locked() {
  auto worker = std::make_unique<Worker>();
  worker->id = shared_->workers.size();
  Worker* raw = worker.get();
  shared_->workers.push_back(std::move(worker));
  raw->thread = std::thread(&WorkerPool::run_worker, shared_, raw, spin_);
}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> joinable;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    // Ends the spins too.
    shared_->posts.fetch_add(1, std::memory_order_release);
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
    shared_->posts.fetch_add(1, std::memory_order_release);
    // A spinning worker takes the task without the cost of a wake-up on either side.
    if (shared_->queue.size() > shared_->spinning + shared_->waking && !shared_->idle.empty()) {
      woken = shared_->idle.back();
      shared_->rouse_locked(*woken);
      woken->claims_shared = true;
      ++shared_->waking;
    }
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
    shared_->posts.fetch_add(1, std::memory_order_release);
    // Busy or spinning, the worker finds the task without being woken; this
    // also covers a wake-up from the worker itself.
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

void WorkerPool::run_worker(std::shared_ptr<Shared> shared, Worker* self, Spin spin) {
  current_pool = shared.get();
  current_id = self->id;
  std::unique_lock lock(shared->mutex);
  // When the worker last found nothing to do; the spin before sleeping is
  // counted from there.
  std::optional<std::chrono::steady_clock::time_point> idle_since;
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
    if (!self->pinned.empty()) {
      task = std::move(self->pinned.front());
      self->pinned.pop_front();
    } else if (!self->retired && !shared->queue.empty()) {
      task = std::move(shared->queue.front().task);
      shared->queue.pop_front();
    }
    if (task) {
      idle_since.reset();
      self->busy = true;
      ++shared->busy;
      lock.unlock();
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

    // Nothing to do. A task posted a moment from now costs less taken by a
    // worker still awake than by one woken from its sleep, so a few workers
    // look again for a while first.
    const auto now = std::chrono::steady_clock::now();
    if (!idle_since) idle_since = now;
    if (!self->retired && shared->spinning < spin.workers && now - *idle_since < spin.duration) {
      ++shared->spinning;
      const uint64_t seen = shared->posts.load(std::memory_order_acquire);
      const auto until = *idle_since + spin.duration;
      lock.unlock();
      for (unsigned i = 1; shared->posts.load(std::memory_order_acquire) == seen; ++i) {
        relax_cpu();
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      lock.lock();
      --shared->spinning;
      continue;
    }
    idle_since.reset();
    self->asleep = true;
    if (!self->retired) shared->idle.push_back(self);
    self->wake.wait(lock, [&] { return !self->asleep; });
  }
}

}  // namespace varnok::exec
