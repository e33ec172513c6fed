// TimerQueue: due order, never early, cancellation and re-entrant use.
#include "varnok/exec/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace varnok::exec {
namespace {

using Clock = TimerQueue::Clock;
using std::chrono::milliseconds;

// Collects what the timer thread reports and lets the test wait for it.
class Log {
 public:
  void add(int value) {
    std::lock_guard lock(mutex_);
    values_.push_back(value);
    changed_.notify_all();
  }
  bool wait_for_size(size_t size) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return values_.size() >= size; });
  }
  std::vector<int> values() {
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> values_;
};

TEST(TimerQueueTest, RunsCallbacksInDueOrderAndNeverEarly) {
  Log log;
  std::atomic<int> early{0};
  TimerQueue timers;
  Clock::time_point now = Clock::now();
  for (int offset : {40, 10, 30, 0, 20}) {
    Clock::time_point due = now + milliseconds(offset);
    timers.schedule(due, [&, offset, due] {
      if (Clock::now() < due) ++early;
      log.add(offset);
    });
  }
  ASSERT_TRUE(log.wait_for_size(5));
  EXPECT_EQ(log.values(), (std::vector<int>{0, 10, 20, 30, 40}));
  EXPECT_EQ(early.load(), 0);
}

TEST(TimerQueueTest, PastDueTimesRunAtOnceInSchedulingOrder) {
  Log log;
  TimerQueue timers;
  Clock::time_point past = Clock::now() - std::chrono::seconds(1);
  for (int i = 0; i < 5; ++i) timers.schedule(past, [&, i] { log.add(i); });
  ASSERT_TRUE(log.wait_for_size(5));
  EXPECT_EQ(log.values(), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(TimerQueueTest, CancelledCallbacksNeverRun) {
  Log log;
  TimerQueue timers;
  Clock::time_point now = Clock::now();
  TimerQueue::TimerId cancelled = timers.schedule(now + milliseconds(20), [&] { log.add(1); });
  timers.schedule(now + milliseconds(40), [&] { log.add(2); });
  EXPECT_TRUE(timers.cancel(cancelled));
  EXPECT_FALSE(timers.cancel(cancelled));
  ASSERT_TRUE(log.wait_for_size(1));
  EXPECT_EQ(log.values(), std::vector<int>{2});
}

TEST(TimerQueueTest, CancelAfterRunningReportsFalse) {
  Log log;
  TimerQueue timers;
  TimerQueue::TimerId id = timers.schedule(Clock::now(), [&] { log.add(1); });
  ASSERT_TRUE(log.wait_for_size(1));
  EXPECT_FALSE(timers.cancel(id));
  EXPECT_FALSE(timers.cancel(12345));
}

TEST(TimerQueueTest, CallbacksMayScheduleAndCancel) {
  Log log;
  TimerQueue timers;
  TimerQueue::TimerId victim =
      timers.schedule(Clock::now() + std::chrono::hours(1), [&] { log.add(-1); });
  timers.schedule(Clock::now(), [&] {
    log.add(timers.cancel(victim) ? 1 : 0);
    timers.schedule(Clock::now(), [&] { log.add(2); });
  });
  ASSERT_TRUE(log.wait_for_size(2));
  EXPECT_EQ(log.values(), (std::vector<int>{1, 2}));
}

// The timer thread sleeps until the earliest due time; cancelling that very
// timer and then waking the thread with an earlier one must not make it read
// the cancelled entry (an AddressSanitizer build reports it when it does).
TEST(TimerQueueTest, CancellingTheTimerBeingWaitedForIsSafe) {
  Log log;
  TimerQueue timers;
  for (int round = 0; round < 20; ++round) {
    TimerQueue::TimerId waited_for =
        timers.schedule(Clock::now() + std::chrono::hours(1), [&] { log.add(-1); });
    // Gives the timer thread the chance to start waiting for it; the test
    // holds either way, it only catches the fault more often.
    std::this_thread::sleep_for(milliseconds(1));
    ASSERT_TRUE(timers.cancel(waited_for));
    timers.schedule(Clock::now(), [&, round] { log.add(round); });
    ASSERT_TRUE(log.wait_for_size(static_cast<size_t>(round) + 1));
  }
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(log.values(), expected);
}

TEST(TimerQueueTest, DestructionDropsPendingCallbacks) {
  std::atomic<int> runs{0};
  {
    TimerQueue timers;
    timers.schedule(Clock::now() + std::chrono::hours(1), [&] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
}  // namespace varnok::exec
