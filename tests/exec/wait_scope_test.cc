// WaitScope and IoWatcher: a fiber parks on descriptors, deadlines, wake-ups
// and blocking work, and the stop ends every wait, parked or not.
#include "varnok/exec/wait_scope.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "varnok/exec/fiber.h"
#include "varnok/exec/io_watcher.h"
#include "varnok/exec/worker_pool.h"

namespace varnok::exec {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = std::chrono::seconds(10);

// Drives one fiber on the test's thread: continue_later queues its next run,
// as a pinned worker would.
class FiberDriver {
 public:
  explicit FiberDriver(IoWatcher& watcher, WorkerPool* blocking = nullptr)
      : waits_(watcher, blocking, [this] { continue_later(); }) {}

  WaitScope& waits() { return waits_; }

  // Runs `body` on a fiber until it has ended, serving its continuations.
  // False when it stayed parked for kPatience.
  bool run(std::function<void()> body) {
    Fiber fiber(std::move(body), &waits_);
    if (fiber.run()) return true;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, kPatience, [&] { return pending_ > 0; })) {
          // The fiber must end before it is destroyed: stop it and let it unwind.
          lock.unlock();
          waits_.stop();
          lock.lock();
          changed_.wait(lock, [&] { return pending_ > 0; });
          --pending_;
          lock.unlock();
          while (!fiber.run()) {
          }
          return false;
        }
        --pending_;
      }
      if (fiber.run()) return true;
    }
  }

 private:
  void continue_later() {
    std::lock_guard lock(mutex_);
    ++pending_;
    changed_.notify_all();
  }

  WaitScope waits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int pending_ = 0;
};

struct SocketPair {
  int fds[2];
  SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0); }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
};

TEST(WaitScopeTest, OffAFiberThereIsNoScope) { EXPECT_EQ(WaitScope::current(), nullptr); }

TEST(WaitScopeTest, ParksUntilTheDescriptorIsReady) {
  IoWatcher watcher;
  FiberDriver driver(watcher);
  SocketPair pair;
  std::atomic<bool> parked{false};
  std::thread writer([&] {
    while (!parked.load()) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(write(pair.fds[1], "x", 1), 1);
  });
  WaitEnd end = WaitEnd::kStopped;
  ASSERT_TRUE(driver.run([&] {
    EXPECT_EQ(WaitScope::current(), &driver.waits());
    parked = true;
    end = driver.waits().wait_fds({pollfd{.fd = pair.fds[0], .events = POLLIN, .revents = 0}},
                                  std::nullopt);
  }));
  writer.join();
  EXPECT_EQ(end, WaitEnd::kReady);
}

TEST(WaitScopeTest, DeadlinesEndWaitsAsTimeouts) {
  IoWatcher watcher;
  FiberDriver driver(watcher);
  SocketPair pair;
  WaitEnd on_socket = WaitEnd::kReady;
  WaitEnd sleeping = WaitEnd::kReady;
  ASSERT_TRUE(driver.run([&] {
    on_socket = driver.waits().wait_fds({pollfd{.fd = pair.fds[0], .events = POLLIN, .revents = 0}},
                                        WaitScope::Clock::now() + 20ms);
    sleeping = driver.waits().sleep_until(WaitScope::Clock::now() + 5ms);
  }));
  EXPECT_EQ(on_socket, WaitEnd::kTimedOut);
  EXPECT_EQ(sleeping, WaitEnd::kTimedOut);
}

// A regular file cannot be watched by epoll: it is always ready, as a read of
// it never waits, and the wait must not hang.
TEST(WaitScopeTest, RegularFilesAreReadyAtOnce) {
  IoWatcher watcher;
  FiberDriver driver(watcher);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  WaitEnd end = WaitEnd::kStopped;
  ASSERT_TRUE(driver.run([&] {
    end = driver.waits().wait_fds({pollfd{.fd = fileno(file), .events = POLLIN, .revents = 0}},
                                  std::nullopt);
  }));
  fclose(file);
  EXPECT_EQ(end, WaitEnd::kReady);
}

// The stop reaches a parked wait, and every wait after it ends at once.
TEST(WaitScopeTest, StopEndsTheParkedWaitAndEveryLaterOne) {
  IoWatcher watcher;
  FiberDriver driver(watcher);
  SocketPair pair;
  std::atomic<bool> parked{false};
  std::thread stopper([&] {
    while (!parked.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    driver.waits().stop();
  });
  std::vector<WaitEnd> ends;
  ASSERT_TRUE(driver.run([&] {
    parked = true;
    ends.push_back(driver.waits().wait_fds(
        {pollfd{.fd = pair.fds[0], .events = POLLIN, .revents = 0}}, std::nullopt));
    ends.push_back(driver.waits().sleep_until(WaitScope::Clock::now() + 1h));
    ends.push_back(driver.waits().park());
    ends.push_back(driver.waits().run_blocking([] {}));
  }));
  stopper.join();
  EXPECT_EQ(ends, std::vector<WaitEnd>(4, WaitEnd::kStopped));
  EXPECT_TRUE(driver.waits().stopped());
}

// A wake-up that comes before the park is not lost; one that comes while
// parked continues the fiber.
TEST(WaitScopeTest, WakeBeforeOrDuringParkEndsIt) {
  IoWatcher watcher;
  FiberDriver driver(watcher);
  std::atomic<bool> parked{false};
  std::vector<WaitEnd> ends;
  std::thread waker([&] {
    while (!parked.load()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(5ms);
    driver.waits().wake();
  });
  ASSERT_TRUE(driver.run([&] {
    driver.waits().wake();
    ends.push_back(driver.waits().park());
    parked = true;
    ends.push_back(driver.waits().park());
  }));
  waker.join();
  EXPECT_EQ(ends, std::vector<WaitEnd>(2, WaitEnd::kReady));
}

TEST(WaitScopeTest, BlockingWorkRunsElsewhereWhileTheFiberParks) {
  IoWatcher watcher;
  WorkerPool blocking(1);
  FiberDriver driver(watcher, &blocking);
  std::thread::id fiber_thread;
  std::thread::id work_thread;
  int result = 0;
  ASSERT_TRUE(driver.run([&] {
    fiber_thread = std::this_thread::get_id();
    EXPECT_EQ(driver.waits().run_blocking([&] {
      work_thread = std::this_thread::get_id();
      std::this_thread::sleep_for(5ms);
      result = 42;
    }),
              WaitEnd::kReady);
  }));
  EXPECT_EQ(result, 42);
  EXPECT_NE(work_thread, fiber_thread);
}

TEST(IoWatcherTest, CancelledWatchesNeverCallBack) {
  IoWatcher watcher;
  SocketPair pair;
  std::atomic<int> calls{0};
  IoWatcher::WatchId id =
      watcher.watch({pollfd{.fd = pair.fds[0], .events = POLLIN, .revents = 0}},
                    IoWatcher::Clock::now() + 10ms, [&](IoWatcher::Outcome) { ++calls; });
  EXPECT_TRUE(watcher.cancel(id));
  EXPECT_FALSE(watcher.cancel(id));
  EXPECT_EQ(write(pair.fds[1], "x", 1), 1);
  // A later watch on the same descriptor works, and ends once.
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<IoWatcher::Outcome> outcome;
  watcher.watch({pollfd{.fd = pair.fds[0], .events = POLLIN, .revents = 0}}, std::nullopt,
                [&](IoWatcher::Outcome got) {
                  std::lock_guard lock(mutex);
                  outcome = got;
                  ended.notify_all();
                });
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ended.wait_for(lock, kPatience, [&] { return outcome.has_value(); }));
  EXPECT_EQ(*outcome, IoWatcher::Outcome::kReady);
  EXPECT_EQ(calls.load(), 0);
}

// Deadlines end in their order, whatever the order they were set in.
TEST(IoWatcherTest, DeadlinesEndInTimeOrder) {
  IoWatcher watcher;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> order;
  const auto now = IoWatcher::Clock::now();
  for (int i : {3, 1, 2}) {
    watcher.watch({}, now + i * 10ms, [&, i](IoWatcher::Outcome outcome) {
      EXPECT_EQ(outcome, IoWatcher::Outcome::kTimedOut);
      std::lock_guard lock(mutex);
      order.push_back(i);
      changed.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace varnok::exec
