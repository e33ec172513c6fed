// WorkerPool wake-ups: whether workers sleep, are being woken or are busy when
// work comes, every task reaches a worker, the tasks meant for one worker reach
// that one, and work that needs several workers wakes that many.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "varnok/exec/worker_pool.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/pinned_worker.h"

namespace varnok::exec {
namespace {

using std::chrono::microseconds;

constexpr auto kPatience = std::chrono::seconds(10);

struct PoolCase {
  std::string name;
  size_t threads;
};
void PrintTo(const PoolCase& pool_case, std::ostream* out) { *out << pool_case.name; }

const PoolCase kPoolCases[] = {{"OneWorker", 1}, {"ThreeWorkers", 3}, {"EightWorkers", 8}};

class WorkerPoolWakeupTest : public ::testing::TestWithParam<PoolCase> {
 protected:
  // The pauses between waves of work let workers come to the next wave busy,
  // on their way to sleep, and asleep.
  static void pause_between_waves(int wave) {
    static constexpr microseconds kPauses[] = {microseconds(0), microseconds(20), microseconds(300),
                                               microseconds(3000)};
    std::this_thread::sleep_for(kPauses[wave % std::size(kPauses)]);
  }
};

// A wake-up lost between a worker's last look and its sleep leaves a task
// queued for ever: every task must run, and soon.
TEST_P(WorkerPoolWakeupTest, EveryTaskRunsWhateverTheWorkersAreDoing) {
  constexpr int kWaves = 40;
  constexpr int kPosters = 3;
  constexpr int kPerPoster = 20;
  WorkerPool pool(GetParam().threads);
  std::mutex mutex;
  std::condition_variable changed;
  int ran = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    pause_between_waves(wave);
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < kPerPoster; ++i) {
          pool.post([&] {
            std::lock_guard lock(mutex);
            ++ran;
            changed.notify_all();
          });
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    std::unique_lock lock(mutex);
    const int expected = (wave + 1) * kPosters * kPerPoster;
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return ran == expected; }))
        << "wave " << wave << ": " << ran << " of " << expected << " tasks ran";
  }
}

// Tasks that can only finish together need as many workers as tasks: a post
// must wake a sleeper whenever the workers already woken are too few for the
// queue.
TEST_P(WorkerPoolWakeupTest, TasksPostedToAnIdlePoolRunSideBySide) {
  const size_t threads = GetParam().threads;
  WorkerPool pool(GetParam().threads);
  for (int wave = 0; wave < 8; ++wave) {
    pause_between_waves(wave);
    std::mutex mutex;
    std::condition_variable changed;
    size_t started = 0;
    size_t met = 0;
    for (size_t i = 0; i < threads; ++i) {
      pool.post([&] {
        std::unique_lock lock(mutex);
        ++started;
        changed.notify_all();
        if (changed.wait_for(lock, kPatience, [&] { return started == threads; })) ++met;
        changed.notify_all();
      });
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return met == threads; }))
        << "wave " << wave << ": " << started << " of " << threads << " tasks started together";
  }
}

// A task pinned to a worker reaches it asleep or busy, and no other worker,
// woken for the shared work beside it, takes it.
TEST_P(WorkerPoolWakeupTest, PinnedTasksReachTheirWorkerAsleepOrBusy) {
  WorkerPool pool(GetParam().threads);
  std::optional<varnok::testing::PinnedWorker> pinned =
      varnok::testing::pin_a_worker(pool, kPatience);
  ASSERT_TRUE(pinned.has_value());
  WorkerPool::Pin& pin = pinned->pin;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::thread::id> ran_on;
  for (int wave = 0; wave < 24; ++wave) {
    pause_between_waves(wave);
    // Shared work beside it keeps the other workers coming and going.
    pool.post([] {});
    pool.post_to(pin, [&] {
      std::lock_guard lock(mutex);
      ran_on.push_back(std::this_thread::get_id());
      changed.notify_all();
    });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        changed.wait_for(lock, kPatience, [&] { return ran_on.size() == size_t(wave + 1); }))
        << "wave " << wave;
  }
  for (const std::thread::id& id : ran_on) EXPECT_EQ(id, pinned->thread);
  pin = {};
}

INSTANTIATE_TEST_SUITE_P(Pools, WorkerPoolWakeupTest, ::testing::ValuesIn(kPoolCases),
                         varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::exec
