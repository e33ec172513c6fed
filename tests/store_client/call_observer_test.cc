// CallObserver: each call on an observed channel is reported once, with its method's short
// name and the status it ended with; method names stay within a fixed set.
#include "varnok/store_client/call_observer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "operations.h"
#include "varnok/store_client/channel.h"
#include "varnok/store_client/store_client.h"
#include "varnok/testing/case_name.h"
#include "varnok/testing/fake_store.h"
#include "varnok/testing/loopback_socket.h"
#include "varnok/testing/status_is.h"

namespace varnok::store {
namespace {

using varnok::testing::FakeAnswer;
using varnok::testing::FakeStore;
using varnok::testing::StatusIs;

// Holds its own copy of the method name, since call_ended receives only a string_view, which does
// not keep the characters alive.
struct Report {
  std::string method;
  grpc::StatusCode code;
  std::chrono::steady_clock::duration took;
};

// Appends one Report per call_ended, in order of arrival. The mutex lets calls end on one thread
// while the test reads on another, and reports() returns a copy so that the caller can walk it
// without holding the lock.
class RecordingObserver final : public CallObserver {
 public:
  void call_ended(std::string_view method, grpc::StatusCode code,
                  std::chrono::steady_clock::duration took) override {
    std::lock_guard lock(mutex_);
    reports_.push_back({std::string(method), code, took});
  }
  std::vector<Report> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

TEST(StoreMethodNameTest, NamesTheFourMethodsAndNothingElse) {
  struct Case {
    std::string_view path;
    std::string_view name;
  };
  // Only a complete path matches. An extra letter, a missing method, another service, a bare
  // method name and an empty path must all fall back to "other".
  const Case cases[] = {
      {"/varnok.store.v1.Store/Noop", "Noop"},
      {"/varnok.store.v1.Store/FindLambda", "FindLambda"},
      {"/varnok.store.v1.Store/FindFileInfos", "FindFileInfos"},
      {"/varnok.store.v1.Store/StreamUploadedFile", "StreamUploadedFile"},
      // Anything else must not become a label value of its own.
      {"/varnok.store.v1.Store/FindLambdaX", "other"},
      {"/varnok.store.v1.Store/", "other"},
      {"/other.Service/Noop", "other"},
      {"FindLambda", "other"},
      {"", "other"},
  };
  for (const Case& c : cases) EXPECT_EQ(store_method_name(c.path), c.name) << c.path;
}

class ObservedChannelTest : public ::testing::TestWithParam<testing::AnyOperation> {
 protected:
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no case runs against a store
  // that did not start.
  void SetUp() override { ASSERT_TRUE(store_.start().ok()); }

  FakeStore store_;
  // Shared because the interceptors are given the observer too, while the fixture keeps its own
  // handle to read the reports afterwards.
  std::shared_ptr<RecordingObserver> observer_ = std::make_shared<RecordingObserver>();
};

// The status the Store sends is what the observer hears, once per call, after the call.
TEST_P(ObservedChannelTest, ReportsEachCallWithItsStatus) {
  // The answer must be set before the calls. A status other than OK also shows that the reported
  // code comes from the call and is not a default.
  store_.set_answer(GetParam().method,
                    FakeAnswer::error(grpc::StatusCode::PERMISSION_DENIED, "no"));
  StoreClient client(
      make_insecure_store_channel(store_.target(), observing_interceptors(observer_)));
  // The short name comes from the function that StoreMethodNameTest checks against literal
  // strings, so it can serve as the expected value here.
  std::string expected(store_method_name(GetParam().method));

  // The two clock readings enclose both calls, which gives an upper bound for the duration of
  // either one without assuming how fast the machine is.
  auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(GetParam().run(client), StatusIs(absl::StatusCode::kPermissionDenied));
  // The second call reuses the client and its channel, so two reports show that reporting happens
  // per call and not once per channel.
  EXPECT_THAT(GetParam().run(client), StatusIs(absl::StatusCode::kPermissionDenied));
  auto both_took = std::chrono::steady_clock::now() - started;

  // Read as soon as the second call returns, with no waiting: a report has to be delivered before
  // its call hands back the status.
  std::vector<Report> reports = observer_->reports();
  ASSERT_EQ(reports.size(), 2u);
  for (const Report& report : reports) {
    EXPECT_EQ(report.method, expected);
    EXPECT_EQ(report.code, grpc::StatusCode::PERMISSION_DENIED);
    EXPECT_GT(report.took.count(), 0);
    EXPECT_LE(report.took, both_took);
  }
}

// CaseName turns each operation's name into the test suffix, so GoogleTest needs those names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryOperation, ObservedChannelTest,
                         ::testing::ValuesIn(testing::every_operation()),
                         varnok::testing::CaseName());

TEST(ObservedChannelTest, ReportsOkAndAnUnreachableStore) {
  FakeStore store;
  ASSERT_TRUE(store.start().ok());
  // Both channels share this observer, and the calls run one after the other, so index 0 below is
  // the Noop and index 1 the FindLambda.
  auto observer = std::make_shared<RecordingObserver>();
  StoreClient reachable(
      make_insecure_store_channel(store.target(), observing_interceptors(observer)));
  ASSERT_TRUE(testing::run_noop(reachable).ok());

  // Bound and not listening: connections are refused while it lives.
  auto refusing = std::make_unique<varnok::testing::BoundSocket>(0);
  // Checked before port() is used, because without a bound socket there is no port that is sure to
  // refuse the connection.
  ASSERT_GE(refusing->fd(), 0);
  StoreClient unreachable(make_insecure_store_channel(
      "127.0.0.1:" + std::to_string(refusing->port()), observing_interceptors(observer)));
  // The client calls it "Service was not ready" (UNKNOWN); on the wire it is UNAVAILABLE.
  EXPECT_THAT(testing::run_find_lambda(unreachable, "x"), StatusIs(absl::StatusCode::kUnknown));
  // Released only after the call has ended: until then the socket keeps the port taken, so no
  // other process can start listening there and answer.
  refusing.reset();

  std::vector<Report> reports = observer->reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].method, "Noop");
  EXPECT_EQ(reports[0].code, grpc::StatusCode::OK);
  EXPECT_EQ(reports[1].method, "FindLambda");
  EXPECT_EQ(reports[1].code, grpc::StatusCode::UNAVAILABLE);
}

TEST(ObservedChannelTest, NoObserverMeansNoInterceptor) {
  // A null observer is valid input and yields an empty list, so a channel can be built from the
  // result without a special case for observing being off.
  EXPECT_TRUE(observing_interceptors(nullptr).empty());
}

}  // namespace
}  // namespace varnok::store
