// ServiceHealth: liveness from the age of the oldest queued worker task, readiness from the
// serving phase and the Store channel.
#include "lambda_server/service_health.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "service_process.h"
#include "varnok/store_client/channel.h"
#include "varnok/testing/status_is.h"

namespace varnok::lambda_server {
namespace {

using varnok::testing::StatusIs;

constexpr auto kPatience = std::chrono::seconds(10);
constexpr auto kStuckAfter = std::chrono::milliseconds(50);

// Holds the pool's one worker until open() (or the end of the test).
class Gate {
 public:
  ~Gate() { open(); }
  void hold(exec::WorkerPool& workers) {
    workers.post([this] {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
    });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// With the Store channel's own settings.
std::shared_ptr<grpc::Channel> channel_to(int port) {
  return store::make_insecure_store_channel("127.0.0.1:" + std::to_string(port), {});
}

// Polls `check` until its outcome is `ok`; whether it got there within the patience.
template <typename Check>
bool becomes(Check check, bool ok) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (check().ok() != ok) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A busy worker alone is healthy (long scripts are normal); a task queued behind it for longer
// than the threshold is not, and taking that task cures it.
TEST(ServiceHealthTest, LivenessFailsOnlyWhileATaskWaitsTooLongForAWorker) {
  varnok::testing::RefusingPort nowhere;
  Gate first;
  Gate second;
  {
    exec::WorkerPool workers(1);
    ServiceHealth health(workers, channel_to(nowhere.port()), kStuckAfter);
    EXPECT_TRUE(health.liveness().ok());
    first.hold(workers);
    // Running, not waiting: the wait of a queued task is what counts.
    auto started = std::chrono::steady_clock::now();
    while (workers.load().busy == 0 && std::chrono::steady_clock::now() - started < kPatience) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(health.liveness().ok());
    second.hold(workers);
    ASSERT_TRUE(becomes([&] { return health.liveness(); }, false));
    absl::Status stuck = health.liveness();
    EXPECT_THAT(stuck, StatusIs(absl::StatusCode::kUnavailable,
                                ::testing::HasSubstr("every worker is stuck")));
    first.open();
    EXPECT_TRUE(becomes([&] { return health.liveness(); }, true));
    second.open();
  }
}

// Not ready before serving, nor once draining (for good), nor with the Store channel failed.
TEST(ServiceHealthTest, ReadinessFollowsThePhaseAndTheStoreChannel) {
  exec::WorkerPool workers(1);
  varnok::testing::BusyPort store;  // listens: the channel can connect
  ServiceHealth reachable(workers, channel_to(store.port()));
  EXPECT_EQ(reachable.readiness().message(), "starting");
  reachable.serving();
  EXPECT_TRUE(reachable.readiness().ok()) << reachable.readiness();
  reachable.draining();
  EXPECT_EQ(reachable.readiness().message(), "draining");
  reachable.serving();
  EXPECT_EQ(reachable.readiness().message(), "draining");

  varnok::testing::RefusingPort nowhere;
  ServiceHealth unreachable(workers, channel_to(nowhere.port()));
  unreachable.serving();
  // The first check starts the channel connecting; a refused connection fails it.
  ASSERT_TRUE(becomes([&] { return unreachable.readiness(); }, false));
  EXPECT_EQ(unreachable.readiness().message(), "store unreachable");
  EXPECT_TRUE(unreachable.liveness().ok());
}

}  // namespace
}  // namespace varnok::lambda_server
