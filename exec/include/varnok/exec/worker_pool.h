// A set of worker threads serving one FIFO queue of tasks, plus a queue per
// worker for tasks that must run on that very thread (continuing a fiber it
// ran). Lua work runs here so that gRPC's own threads never block.
//
// Each sleeping worker waits on a wake-up of its own: a task wakes at most the
// one worker it needs (the one it is pinned to, or the idle worker that fell
// asleep last), and none while a worker already woken will take it. Every
// wake-up costs the posting thread a system call and the woken one a trip
// through the scheduler, once per step of every call.
//
// A worker that stays stuck inside a task (a script blocked where no wait can
// park it) can be replaced: a new thread takes its place in serving the shared
// queue, so the pool keeps its size, and the stuck thread ends once its task
// returns, after running the tasks pinned to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok::exec {

class WorkerPool {
  struct Worker;
  struct Shared;

 public:
  using WorkerId = size_t;
  static constexpr WorkerId kNoWorker = static_cast<WorkerId>(-1);

  // One thread per processor core (at least one).
  static size_t default_thread_count();

  // Starts `threads` workers at once; zero is treated as one so that posted
  // tasks always run. At most `max_stuck` stuck workers are replaced at a time
  // (four times the pool unless told).
  explicit WorkerPool(size_t threads, size_t max_stuck = 0);

  // Runs the tasks still queued (including those they post), then joins the
  // workers. Must not be called from a worker thread. A replaced worker still
  // stuck is left to end with the process.
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; thread-safe and never waits for a task to run. Tasks run
  // in posting order, each on one worker, and must not throw.
  void post(std::function<void()> task);

  // Ties work to the worker that runs the caller (a fiber it ran): while a pin
  // is held, that worker's thread stays, even once replaced. Empty when the
  // caller is not a worker of this pool.
  class Pin {
   public:
    Pin() = default;
    Pin(Pin&& other) noexcept { *this = std::move(other); }
    Pin& operator=(Pin&& other) noexcept;
    ~Pin() { release(); }
    explicit operator bool() const { return shared_ != nullptr; }
    WorkerId worker() const { return worker_; }

   private:
    friend class WorkerPool;
    void release();
    std::shared_ptr<Shared> shared_;
    WorkerId worker_ = kNoWorker;
  };
  Pin pin_current();

  // Queues `task` for the pinned worker alone; it runs after that worker's
  // current task, before its shared tasks. With an empty pin, like post().
  void post_to(const Pin& pin, std::function<void()> task);

  // Starts a new thread in place of `worker`, which is stuck in a task. False
  // when the worker is not busy, has been replaced already, or `max_stuck`
  // replaced workers are still stuck.
  enum class Replaced { kReplaced, kNotStuck, kLimitReached };
  Replaced replace_stuck(WorkerId worker);

  size_t thread_count() const { return size_; }

  // A snapshot for monitoring: tasks posted and not yet taken by a worker,
  // workers running a task, and replaced workers still stuck. Thread-safe;
  // the numbers may be stale by the time the caller reads them.
  struct Load {
    size_t queued = 0;
    size_t busy = 0;
    size_t stuck = 0;
  };
  Load load() const;

  // How long the oldest task still queued has waited for a worker; zero when
  // none waits. Thread-safe, a snapshot like load().
  std::chrono::steady_clock::duration oldest_wait() const;

 private:
  static void run_worker(std::shared_ptr<Shared> shared, Worker* self);
  void start_worker_locked();

  const size_t size_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace varnok::exec
