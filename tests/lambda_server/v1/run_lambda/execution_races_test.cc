// The pipeline in process, through `handle`, against the fake Store and a real worker pool:
// how a call that parks on the Store, is woken and is cancelled ends, whichever comes first.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/statusor.h"
#include "lambda_server/v1/run_lambda/run_lambda.h"
#include "lambda_store.h"
#include "varnok/exec/cancellation.h"
#include "varnok/exec/io_watcher.h"
#include "varnok/exec/timer_queue.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/testing/fake_store.h"

namespace varnok::lambda_server::v1 {
namespace {

using varnok::testing::lambda_answer;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;
using wire::lambda_v1::RunLambdaRequest;
using wire::lambda_v1::RunLambdaResponse;

constexpr std::chrono::seconds kPatience{10};

// Parks on a Store call (FindFileInfos) and, once that has answered either way, writes the
// file named by the event and returns.
constexpr char kParksThenWrites[] = R"lua(return {handler = function(event, context)
  pcall(context.generateFileFromContents, context, "parked.txt", "x")
  local file = io.open(event.path, "w")
  file:write("ran")
  file:close()
  return {woke = true}
end})lua";

// What `done` got, and how often.
class Outcome {
 public:
  RunLambdaDone done() {
    return [this](absl::StatusOr<RunLambdaResponse> outcome) {
      {
        std::lock_guard lock(mutex_);
        ++calls_;
        outcome_ = std::move(outcome);
      }
      arrived_.notify_all();
    };
  }
  // The first outcome; nullopt when none came in time.
  std::optional<absl::StatusOr<RunLambdaResponse>> wait() {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, kPatience, [&] { return calls_ > 0; })) return std::nullopt;
    return outcome_;
  }
  int calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int calls_ = 0;
  absl::StatusOr<RunLambdaResponse> outcome_ = absl::UnknownError("no outcome");
};

void expect_stopped(const std::optional<absl::StatusOr<RunLambdaResponse>>& outcome) {
  ASSERT_TRUE(outcome.has_value()) << "done was never called";
  EXPECT_EQ(outcome->status().code(), absl::StatusCode::kCancelled) << outcome->status();
  EXPECT_EQ(outcome->status().message(), "the caller is gone");
}

class ExecutionRacesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.start().ok());
    env_.store_channel = grpc::CreateChannel(store_.target(), grpc::InsecureChannelCredentials());
    store_.set_answer(FakeStore::kFindLambda, lambda_answer("parks", kParksThenWrites));
  }
  void TearDown() override {
    // Whatever a call still has in flight ends before the threads it would wake go.
    store_.stop();
  }

  // Starts a call whose script writes `path` once its parked Store call has answered.
  void start_call(const std::filesystem::path& path, exec::CancellationPtr cancellation,
                  Outcome& outcome) {
    RunLambdaRequest request{.lambda_id = "parks",
                             .event_json = "{\"path\": \"" + path.string() + "\"}",
                             .event_data = std::nullopt};
    handle(std::move(request), env_, std::move(cancellation), outcome.done());
  }

  // Waits until the workers have run everything queued before now.
  void drain_workers() {
    std::promise<void> ran;
    workers_.post([&] { ran.set_value(); });
    ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  }

  std::filesystem::path scratch(const std::string& name) {
    return std::filesystem::path(::testing::TempDir()) /
           (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            name);
  }

  FakeStore store_;
  exec::TimerQueue timers_;
  exec::IoWatcher watcher_;
  exec::WorkerPool lookups_{1};
  exec::WorkerPool workers_{2};
  ServiceEnvironment env_{.store_channel = nullptr,
                          .workers = &workers_,
                          .timers = &timers_,
                          .watcher = &watcher_,
                          .lookups = &lookups_};
};

TEST_F(ExecutionRacesTest, CallThatIsWokenRunsToItsEnd) {
  store_.set_answer(FakeStore::kFindFileInfos,
                    FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "nothing here").held());
  Outcome outcome;
  const std::filesystem::path ran = scratch("ran");
  start_call(ran, std::make_shared<exec::Cancellation>(), outcome);
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  EXPECT_EQ(outcome.calls(), 0) << "answered while parked";
  store_.release(FakeStore::kFindFileInfos);
  std::optional<absl::StatusOr<RunLambdaResponse>> answer = outcome.wait();
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->status();
  EXPECT_EQ((*answer)->event_json, "{\"woke\":true}");
  EXPECT_TRUE(std::filesystem::exists(ran));
  drain_workers();
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(ExecutionRacesTest, CancelWhileTheLambdaIsFetchedCancelsTheFetchAndRunsNothing) {
  store_.set_answer(FakeStore::kFindLambda, lambda_answer("parks", kParksThenWrites).held());
  Outcome outcome;
  auto cancellation = std::make_shared<exec::Cancellation>();
  start_call(scratch("ran"), cancellation, outcome);
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, 1, kPatience));
  cancellation->cancel();
  expect_stopped(outcome.wait());
  EXPECT_TRUE(store_.wait_for_cancelled_held(FakeStore::kFindLambda, 1, kPatience));
  drain_workers();
  EXPECT_TRUE(store_.calls(FakeStore::kFindFileInfos).empty()) << "the script ran";
  EXPECT_EQ(outcome.calls(), 1);
}

// The Store's answer waits behind a busy worker; by the time a worker takes it, the caller
// has given up (or, if the answer was slower still, the fetch was cancelled): the lambda
// must not run either way.
TEST_F(ExecutionRacesTest, StoreAnswerAfterTheCallerGaveUpRunsNothing) {
  std::promise<void> unblock;
  std::shared_future<void> unblocked = unblock.get_future().share();
  for (int i = 0; i < 2; ++i) workers_.post([unblocked] { unblocked.wait(); });
  Outcome outcome;
  auto cancellation = std::make_shared<exec::Cancellation>();
  start_call(scratch("ran"), cancellation, outcome);
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, 1, kPatience));
  cancellation->cancel();
  unblock.set_value();
  expect_stopped(outcome.wait());
  drain_workers();
  EXPECT_TRUE(store_.calls(FakeStore::kFindFileInfos).empty()) << "the script ran";
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(ExecutionRacesTest, CancelWhileParkedEndsTheStoreCallAndRunsNothingAfterIt) {
  store_.set_answer(FakeStore::kFindFileInfos,
                    FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "nothing here").held());
  Outcome outcome;
  auto cancellation = std::make_shared<exec::Cancellation>();
  const std::filesystem::path ran = scratch("ran");
  start_call(ran, cancellation, outcome);
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  cancellation->cancel();
  // The script's own pcall around the wait does not keep it going.
  expect_stopped(outcome.wait());
  EXPECT_TRUE(store_.wait_for_cancelled_held(FakeStore::kFindFileInfos, 1, kPatience));
  drain_workers();
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the script ran on after the stop";
  EXPECT_EQ(outcome.calls(), 1);
}

// The wake-up and the stop arrive together from two threads: the call ends once, either
// finished (the script ran to its end) or stopped.
TEST_F(ExecutionRacesTest, CancelRacingTheWakeEndsTheCallOnce) {
  store_.set_answer(FakeStore::kFindFileInfos,
                    FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "nothing here").held());
  int finished = 0;
  int stopped = 0;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Outcome outcome;
    auto cancellation = std::make_shared<exec::Cancellation>();
    const std::filesystem::path ran = scratch("ran-" + std::to_string(round));
    start_call(ran, cancellation, outcome);
    ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, static_cast<size_t>(round) + 1,
                                      kPatience));
    std::thread waker([&] { store_.release(FakeStore::kFindFileInfos); });
    cancellation->cancel();
    waker.join();
    std::optional<absl::StatusOr<RunLambdaResponse>> answer = outcome.wait();
    ASSERT_TRUE(answer.has_value()) << "done was never called";
    if (answer->ok()) {
      ++finished;
      EXPECT_EQ((*answer)->event_json, "{\"woke\":true}");
      EXPECT_TRUE(std::filesystem::exists(ran));
    } else {
      ++stopped;
      expect_stopped(answer);
    }
    drain_workers();
    EXPECT_EQ(outcome.calls(), 1);
  }
  EXPECT_EQ(finished + stopped, 40);
}

TEST_F(ExecutionRacesTest, ManyCallsParkAndWakeAtOnce) {
  store_.set_answer(FakeStore::kFindFileInfos,
                    FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "nothing here").held());
  constexpr int kCalls = 32;
  std::vector<std::unique_ptr<Outcome>> outcomes;
  for (int i = 0; i < kCalls; ++i) {
    outcomes.push_back(std::make_unique<Outcome>());
    start_call(scratch("ran-" + std::to_string(i)), std::make_shared<exec::Cancellation>(),
               *outcomes.back());
  }
  // All of them parked at once, on two workers.
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindFileInfos, kCalls, kPatience));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->calls(), 0);
  store_.release(FakeStore::kFindFileInfos);
  for (int i = 0; i < kCalls; ++i) {
    SCOPED_TRACE("call " + std::to_string(i));
    std::optional<absl::StatusOr<RunLambdaResponse>> answer = outcomes[i]->wait();
    ASSERT_TRUE(answer.has_value()) << "done was never called";
    ASSERT_TRUE(answer->ok()) << answer->status();
    EXPECT_EQ((*answer)->event_json, "{\"woke\":true}");
    EXPECT_TRUE(std::filesystem::exists(scratch("ran-" + std::to_string(i))));
  }
  drain_workers();
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome->calls(), 1);
}

}  // namespace
}  // namespace varnok::lambda_server::v1
