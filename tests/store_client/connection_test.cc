// StoreClient and its channel over time: a Store that is down, one that restarts, calls that
// are cancelled, and calls that run side by side.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "operations.h"
#include "varnok/store_client/channel.h"
#include "varnok/store_client/store_client.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/loopback_socket.h"
#include "varnok/testing/outcome.h"
#include "varnok/testing/status_is.h"

namespace varnok::store {
namespace {

using ::testing::StartsWith;
using varnok::testing::every_operation;
using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;
using varnok::testing::Outcome;
using varnok::testing::ReceivedCall;
using varnok::testing::run_find_lambda;
using varnok::testing::run_noop;
using varnok::testing::StatusIs;

// Drives the client over a real gRPC channel while the server behind it changes: nothing
// listening, stopped and restarted on one port, or holding calls open. The fake must be started
// before its target is handed to a channel, because the port is chosen at start. Tests that cancel
// a call or stop the server first wait until the fake has recorded the call, so that the call is
// known to be in flight; kWait bounds that wait.
constexpr std::chrono::seconds kWait(20);

class UnreachableStoreTest : public ::testing::TestWithParam<testing::AnyOperation> {};

TEST_P(UnreachableStoreTest, ReportsServiceNotReadyWithTheChannelError) {
  // Building the channel and the client does not fail with nobody listening; the error appears
  // only when an operation runs.
  StoreClient client(make_insecure_store_channel(
      "127.0.0.1:" + std::to_string(varnok::testing::closed_loopback_port())));
  absl::Status status = GetParam().run(client);
  EXPECT_THAT(status, StatusIs(absl::StatusCode::kUnknown, StartsWith("Service was not ready: ")));
  // The bare prefix is 23 characters and would satisfy StartsWith by itself. This check demands at
  // least one more, so the channel's own error text has to follow.
  EXPECT_GT(status.message().size(), std::string_view("Service was not ready: ").size());
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, UnreachableStoreTest,
                         ::testing::ValuesIn(every_operation()), varnok::testing::CaseName());

TEST(StoreRestartTest, SameClientWorksAgainOnceTheStoreIsBack) {
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  StoreClient client(make_insecure_store_channel(store.target()));
  // A first successful call proves the channel was connected, so the later failure comes from
  // stop() and not from a connection that never worked.
  ASSERT_TRUE(run_noop(client).ok());

  store.stop();
  // Either code is allowed: kUnknown is what a call gets when no connection can be made,
  // kUnavailable what it may get when it was started on a connection that is going away.
  absl::Status down = run_noop(client).status();
  EXPECT_TRUE(down.code() == absl::StatusCode::kUnknown ||
              down.code() == absl::StatusCode::kUnavailable)
      << down;

  // restart() listens on the earlier port, which the client's channel still targets. A new port
  // would leave this client without a server for good.
  ASSERT_TRUE(store.restart().ok());
  // The channel reconnects on its own schedule (gRPC's reconnect back-off), so poll.
  absl::Status status;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    status = run_noop(client).status();
    if (status.ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(status.ok()) << status;
  // One call from before the stop and one from after it. The fake keeps its records across stop()
  // and restart(), so both are counted.
  EXPECT_GE(store.calls(FakeStore::kNoop).size(), 2u);
}

// The reconnect back-off is capped: however long the Store was gone, calls succeed again
// within about a second of its return. After 10 s of calls failing, gRPC's default back-off
// (1 s growing by 1.6 per attempt, 20 % jitter) has its attempts near 9.3 s and 15.8 s after
// the outage began, so it almost always needs far longer than the wait allowed here.
TEST(StoreRestartTest, CallsSucceedSoonAfterTheStoreReturnsFromALongOutage) {
  constexpr auto kOutage = std::chrono::seconds(10);
  constexpr auto kPoll = std::chrono::milliseconds(50);
  // One second for the capped back-off plus half a second of slack.
  constexpr auto kAllowed = std::chrono::milliseconds(1500);
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  StoreClient client(make_insecure_store_channel(store.target()));
  ASSERT_TRUE(run_noop(client).ok());

  store.stop();
  const auto back_at = std::chrono::steady_clock::now() + kOutage;
  // Calling throughout the outage keeps the channel trying to connect, so its back-off has time to
  // grow. With 50 ms between calls there are at most about 200 of them.
  while (std::chrono::steady_clock::now() < back_at) {
    ASSERT_FALSE(run_noop(client).ok());
    std::this_thread::sleep_for(kPoll);
  }

  ASSERT_TRUE(store.restart().ok());
  // Taken after restart() has returned, so the fake's own start-up time does not use up the 1.5
  // seconds.
  const auto returned = std::chrono::steady_clock::now();
  absl::Status status;
  do {
    status = run_noop(client).status();
    if (status.ok()) break;
    std::this_thread::sleep_for(kPoll);
  } while (std::chrono::steady_clock::now() - returned < kAllowed);
  EXPECT_TRUE(status.ok()) << status;
}

// Every FindLambda call in these tests is recorded and then kept open until it is released,
// cancelled or cut off by stop(). Noop keeps its default immediate answer, which lets a test check
// that the client still works beside a held call.
class HeldCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.start().ok());
    client_ = StoreClient(make_insecure_store_channel(store_.target()));
    store_.set_answer(FakeStore::kFindLambda, FakeAnswer::message("").held());
  }

  FakeStore store_;
  StoreClient client_{nullptr};  // made once the fake listens
};

TEST_F(HeldCallTest, CancelEndsTheCallWithCancelledAndTheClientStaysUsable) {
  Outcome<wire::store_v1::FindLambdaResponse> outcome;
  OperationHandle handle = client_.find_lambda({"slow"}, outcome.callback());
  // Without this wait the cancellation could overtake the request, and the test would no longer
  // cover a call the server is already holding.
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, 1, kWait));
  handle.cancel();
  EXPECT_THAT(outcome.get(), StatusIs(absl::StatusCode::kCancelled));
  EXPECT_TRUE(run_noop(client_).ok());
  // Read after a complete Noop round trip, which gives a wrongly repeated callback time to be
  // counted.
  EXPECT_EQ(outcome.calls(), 1);
}

TEST_F(HeldCallTest, DroppingTheHandleCancelsTheCall) {
  Outcome<wire::store_v1::FindLambdaResponse> outcome;
  {
    // The inner scope destroys the handle while the outcome lives on. Nothing releases the held
    // answer, so a result can arrive only because the handle went away.
    OperationHandle handle = client_.find_lambda({"slow"}, outcome.callback());
    ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, 1, kWait));
  }
  EXPECT_THAT(outcome.get(), StatusIs(absl::StatusCode::kCancelled));
}

TEST_F(HeldCallTest, ReplacingAHandleCancelsTheCallItHeld) {
  Outcome<wire::store_v1::FindLambdaResponse> first;
  Outcome<wire::store_v1::NoopResponse> second;
  OperationHandle handle = client_.find_lambda({"slow"}, first.callback());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, 1, kWait));
  // The right-hand side runs first, so the Noop is already started when the assignment gives up
  // the old call. Only that old call may be cancelled.
  handle = client_.noop(second.callback());
  EXPECT_THAT(first.get(), StatusIs(absl::StatusCode::kCancelled));
  EXPECT_TRUE(second.get().ok());
}

TEST_F(HeldCallTest, ConcurrentCallsEachGetTheirOwnAnswerOnAGrpcThread) {
  // The fake answers each call with a lambda named after the requested id.
  store_.set_handler(FakeStore::kFindLambda, [](const ReceivedCall& call) {
    wire::store_v1::FindLambdaResponse answer;
    answer.lambda.emplace().id =
        wire::store_v1::decode_find_lambda_request(call.messages.at(0))->id;
    // Held, so that all eight calls are open at once and none finishes before the last has
    // arrived.
    return FakeAnswer::message(wire::store_v1::encode(answer)).held();
  });
  constexpr int kCalls = 8;
  std::vector<std::unique_ptr<Outcome<wire::store_v1::FindLambdaResponse>>> outcomes;
  std::vector<OperationHandle> handles;
  // Sized in advance because each callback keeps a reference to its element; growing the vector
  // later would leave those references dangling.
  std::vector<std::thread::id> callback_threads(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    outcomes.push_back(std::make_unique<Outcome<wire::store_v1::FindLambdaResponse>>());
    Callback<wire::store_v1::FindLambdaResponse> record = outcomes.back()->callback();
    // The handles stay in the vector until the test ends, since dropping one would cancel its
    // call.
    handles.push_back(client_.find_lambda(
        {"lambda-" + std::to_string(i)}, [record, &thread = callback_threads[i]](
                                             absl::StatusOr<wire::store_v1::FindLambdaResponse> r) {
          // Stored before the result is recorded, because the test thread reads it once get() has
          // returned.
          thread = std::this_thread::get_id();
          record(std::move(r));
        }));
  }
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, kCalls, kWait));
  store_.release_all();
  for (int i = 0; i < kCalls; ++i) {
    absl::StatusOr<wire::store_v1::FindLambdaResponse> result = outcomes[i]->get();
    ASSERT_TRUE(result.ok()) << result.status();
    EXPECT_EQ(result->lambda->id, "lambda-" + std::to_string(i));
    EXPECT_NE(callback_threads[i], std::this_thread::get_id());
  }
}

TEST_F(HeldCallTest, StoppingTheStoreMidCallFailsTheCallAsTheTransportReportsIt) {
  Outcome<wire::store_v1::FindLambdaResponse> outcome;
  OperationHandle handle = client_.find_lambda({"slow"}, outcome.callback());
  ASSERT_TRUE(store_.wait_for_calls(FakeStore::kFindLambda, 1, kWait));
  // stop() also cancels held calls, so the outcome is completed without any release.
  store_.stop();
  absl::Status status = outcome.get().status();
  // The call had reached the Store: this is not "Service was not ready".
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.code(), absl::StatusCode::kUnknown) << status;
}

}  // namespace
}  // namespace varnok::store
