// WorkerPool: order, parallelism, draining at destruction and thread safety of post.
#include "varnok/exec/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "varnok/testing/pinned_worker.h"

namespace varnok::exec {
namespace {

constexpr auto kPatience = std::chrono::seconds(10);

TEST(WorkerPoolTest, OneThreadRunsTasksInPostingOrder) {
  std::vector<int> order;
  {
    WorkerPool pool(1);
    for (int i = 0; i < 200; ++i) pool.post([&order, i] { order.push_back(i); });
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

// Every worker must be able to hold a task at the same time: each task waits
// until all of them have started, which only happens with that many threads.
TEST(WorkerPoolTest, AllThreadsRunTasksConcurrently) {
  constexpr size_t kThreads = 4;
  std::mutex mutex;
  std::condition_variable all_started;
  size_t started = 0;
  std::atomic<size_t> met{0};
  std::set<std::thread::id> ids;
  {
    WorkerPool pool(kThreads);
    ASSERT_EQ(pool.thread_count(), kThreads);
    for (size_t i = 0; i < kThreads; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        ++started;
        ids.insert(std::this_thread::get_id());
        all_started.notify_all();
        if (all_started.wait_for(lock, kPatience, [&] { return started == kThreads; })) ++met;
      });
    }
  }
  EXPECT_EQ(met.load(), kThreads);
  EXPECT_EQ(ids.size(), kThreads);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPoolTest, DestructionRunsQueuedTasksIncludingTheirFollowUps) {
  std::mutex gate_mutex;
  std::condition_variable gate;
  bool open = false;
  std::atomic<int> ran{0};
  std::atomic<int> follow_ups{0};
  std::optional<WorkerPool> pool(std::in_place, 1);
  // Hold the only worker so that everything below is still queued when the
  // destructor starts.
  pool->post([&] {
    std::unique_lock lock(gate_mutex);
    gate.wait_for(lock, kPatience, [&] { return open; });
  });
  for (int i = 0; i < 50; ++i) {
    pool->post([&, p = &*pool] {
      ++ran;
      p->post([&] { ++follow_ups; });
    });
  }
  std::thread opener([&] {
    std::lock_guard lock(gate_mutex);
    open = true;
    gate.notify_all();
  });
  pool.reset();
  opener.join();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_EQ(follow_ups.load(), 50);
}

TEST(WorkerPoolTest, PostIsSafeFromManyThreads) {
  constexpr int kPosters = 4;
  constexpr int kPerPoster = 2000;
  std::vector<std::atomic<int>> runs(kPosters * kPerPoster);
  {
    WorkerPool pool(3);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&, p] {
        for (int i = 0; i < kPerPoster; ++i)
          pool.post([&runs, n = p * kPerPoster + i] { ++runs[n]; });
      });
    }
    for (std::thread& poster : posters) poster.join();
  }
  for (size_t n = 0; n < runs.size(); ++n) ASSERT_EQ(runs[n].load(), 1) << "task " << n;
}

TEST(WorkerPoolTest, ZeroThreadsStillRunsTasks) {
  std::atomic<bool> ran{false};
  {
    WorkerPool pool(0);
    EXPECT_EQ(pool.thread_count(), 1u);
    pool.post([&] { ran = true; });
  }
  EXPECT_TRUE(ran.load());
}

// load() counts what a worker holds and what waits: a task that reads it sees
// itself busy, the tasks behind it queued, and no trace of the tasks before it.
TEST(WorkerPoolTest, LoadCountsQueuedAndRunningTasks) {
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  std::vector<WorkerPool::Load> seen_inside;
  WorkerPool pool(1);
  EXPECT_EQ(pool.load().queued, 0u);
  EXPECT_EQ(pool.load().busy, 0u);
  pool.post([&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return released; });
  });
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      WorkerPool::Load load = pool.load();
      std::lock_guard lock(mutex);
      seen_inside.push_back(load);
      changed.notify_all();
    });
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return holding; }));
  }
  WorkerPool::Load held = pool.load();
  EXPECT_EQ(held.queued, 2u);
  EXPECT_EQ(held.busy, 1u);
  {
    std::unique_lock lock(mutex);
    released = true;
    changed.notify_all();
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return seen_inside.size() == 2; }));
  }
  EXPECT_EQ(seen_inside[0].queued, 1u);
  EXPECT_EQ(seen_inside[0].busy, 1u);
  EXPECT_EQ(seen_inside[1].queued, 0u);
  EXPECT_EQ(seen_inside[1].busy, 1u);
}

// A pinned task runs on the worker that took the pin, ahead of shared work,
// however many other workers are free.
TEST(WorkerPoolTest, PinnedTasksRunOnTheirWorker) {
  WorkerPool pool(4);
  std::optional<varnok::testing::PinnedWorker> pinned =
      varnok::testing::pin_a_worker(pool, kPatience);
  ASSERT_TRUE(pinned.has_value());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> ran_on;
  constexpr int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    pool.post_to(pinned->pin, [&] {
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return ran_on.size() == kTasks; }));
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, pinned->thread);
  EXPECT_FALSE(bool(WorkerPool(1).pin_current())) << "the test's thread is no worker";
}

// A stuck worker is replaced: shared work goes on while it is stuck, it still
// runs what is pinned to it once free, and then it ends; the number of
// replacements at a time is bounded.
TEST(WorkerPoolTest, StuckWorkersAreReplacedWithinTheBound) {
  WorkerPool pool(1, /*max_stuck=*/1);
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  WorkerPool::Pin pin;
  WorkerPool::WorkerId stuck = WorkerPool::kNoWorker;
  pool.post([&] {
    std::unique_lock lock(mutex);
    pin = pool.pin_current();
    stuck = pin.worker();
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return bool(pin); }));
  }
  EXPECT_EQ(pool.replace_stuck(stuck), WorkerPool::Replaced::kReplaced);
  EXPECT_EQ(pool.replace_stuck(stuck), WorkerPool::Replaced::kNotStuck) << "replaced already";
  EXPECT_EQ(pool.load().stuck, 1u);

  // The replacement serves shared work while the stuck one holds its task.
  std::atomic<bool> shared_ran{false};
  std::thread::id replacement_thread;
  pool.post([&] {
    std::lock_guard lock(mutex);
    replacement_thread = std::this_thread::get_id();
    shared_ran = true;
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return shared_ran.load(); }));
  }

  // The bound: the replacement stuck too cannot be replaced while the first is.
  std::atomic<bool> second_started{false};
  bool second_release = false;
  WorkerPool::WorkerId second = WorkerPool::kNoWorker;
  pool.post([&] {
    std::unique_lock lock(mutex);
    second = pool.pin_current().worker();
    second_started = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return second_release; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return second_started.load(); }));
  }
  EXPECT_EQ(pool.replace_stuck(second), WorkerPool::Replaced::kLimitReached);

  // Work pinned to the stuck worker waits for it, then runs on it.
  std::thread::id pinned_ran_on;
  pool.post_to(pin, [&] {
    std::lock_guard lock(mutex);
    pinned_ran_on = std::this_thread::get_id();
    changed.notify_all();
  });
  {
    std::lock_guard lock(mutex);
    release = true;
    second_release = true;
    changed.notify_all();
  }
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, kPatience, [&] { return pinned_ran_on != std::thread::id(); }));
  }
  EXPECT_NE(pinned_ran_on, replacement_thread);
  pin = {};
  // Once free and unpinned, the replaced worker ends and no longer counts.
  const auto give_up = std::chrono::steady_clock::now() + kPatience;
  while (pool.load().stuck != 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(pool.load().stuck, 0u);
}

// The age of the front of the queue, bracketed by the clock readings around its post and
// around the question: the oldest task counts, not the newest, and none waiting is zero.
TEST(WorkerPoolTest, OldestWaitIsTheAgeOfTheFrontOfTheQueue) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable changed;
  bool holding = false;
  bool released = false;
  WorkerPool pool(1);
  EXPECT_EQ(pool.oldest_wait(), Clock::duration::zero());
  pool.post([&] {
    std::unique_lock lock(mutex);
    holding = true;
    changed.notify_all();
    changed.wait_for(lock, kPatience, [&] { return released; });
  });
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return holding; }));
  }
  // The running task does not wait.
  EXPECT_EQ(pool.oldest_wait(), Clock::duration::zero());

  Clock::time_point before_first = Clock::now();
  pool.post([] {});
  Clock::time_point after_first = Clock::now();
  // Time passes between the two posts, so the bounds tell them apart.
  while (Clock::now() < after_first + std::chrono::milliseconds(20)) std::this_thread::yield();
  pool.post([] {});
  Clock::time_point before_asking = Clock::now();
  Clock::duration waited = pool.oldest_wait();
  Clock::time_point after_asking = Clock::now();
  EXPECT_GE(waited, before_asking - after_first);
  EXPECT_LE(waited, after_asking - before_first);
  EXPECT_GE(waited, std::chrono::milliseconds(20));

  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  Clock::time_point deadline = Clock::now() + kPatience;
  while (pool.load().queued > 0 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(pool.oldest_wait(), Clock::duration::zero());
}

}  // namespace
}  // namespace varnok::exec
