// SHUTDOWN_GRACE and the health endpoints on the real binary against a fake Store: the drain
// lets calls in flight finish, stops the rest as a deadline would, and exits 0; unset, a
// signal still ends the process at once; /readyz follows the drain and the Store.
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <thread>

#include "lambda_store.h"
#include "metrics_text.h"
#include "service_process.h"
#include "varnok/testing/case_name.h"

namespace varnok::testing {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kDrainRecord = "Draining calls before exit";

// Waits for the Store at FindFileInfos (answered by the test), then returns.
constexpr const char* kParkingScript = R"lua(return {handler = function(event, context)
  local ok = pcall(context.generateFileFromContents, context, "parked.txt", "x")
  return {resumed = true}
end})lua";

// Asks the Store once (so the test knows it runs), then never returns by itself.
constexpr const char* kSpinningScript = R"lua(return {handler = function(event, context)
  pcall(context.generateFileFromContents, context, "spin.txt", "x")
  while true do end
end})lua";

// The Store, and the service against it with METRICS_PORT and `env`.
class DrainTest : public ::testing::Test {
 protected:
  void start(const Environment& env) {
    store_.add_script("park", kParkingScript);
    store_.add_script("spin", kSpinningScript);
    ASSERT_TRUE(store_.fake().start().ok());
    Environment with_metrics = env;
    with_metrics["METRICS_PORT"] = "0";
    std::optional<RunningService> service = start_listening_service(store_.url(), {}, with_metrics);
    ASSERT_TRUE(service.has_value());
    service_ = std::move(*service);
    channel_ = local_channel(service_.port);
  }

  // A call of `id` on its own thread.
  std::future<RawReply> call_in_background(const std::string& id) {
    return std::async(std::launch::async, [channel = channel_, id] {
      return raw_unary(channel, kRunLambdaPath,
                       wire::lambda_v1::encode_run_lambda_request(request_for(id, "{}")));
    });
  }

  absl::StatusOr<HttpAnswer> get(const std::string& path) {
    return http_request(service_.metrics_port, path);
  }

  // Polls `path` until it answers `code`; the last answer's code (0: no answer).
  int wait_for_code(const std::string& path, int code) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      absl::StatusOr<HttpAnswer> answer = get(path);
      int got = answer.ok() ? answer->code : 0;
      if (got == code || std::chrono::steady_clock::now() >= deadline) return got;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::optional<std::string> wait_for_drain_record() {
    return service_.process->wait_for_stderr_line(
        [](std::string_view line) { return line.find(kDrainRecord) != std::string_view::npos; },
        kPatience);
  }

  // Whether the gRPC port has been closed (the drain's stop of accepting connections).
  bool wait_until_not_listening() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      std::vector<int> ports = service_.process->listening_ports();
      if (std::find(ports.begin(), ports.end(), service_.port) == ports.end()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  LambdaStore store_;
  RunningService service_;
  std::shared_ptr<grpc::Channel> channel_;
};

class InFlightTest : public DrainTest, public ::testing::WithParamInterface<std::string> {};

// The call in flight at the signal finishes with its own answer; nothing new gets in; /readyz
// says so; the process exits 0 after one INFO record.
TEST_P(InFlightTest, ACallInFlightFinishesAndTheProcessExitsZero) {
  store_.fake().set_answer(FakeStore::kFindFileInfos,
                           FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none").held());
  ASSERT_NO_FATAL_FAILURE(start({{"SHUTDOWN_GRACE", GetParam()}}));
  absl::StatusOr<HttpAnswer> ready = get("/readyz");
  ASSERT_TRUE(ready.ok()) << ready.status();
  EXPECT_EQ(ready->code, 200);

  std::future<RawReply> in_flight = call_in_background("park");
  // Parked on the held answer, which only the release below sends.
  ASSERT_TRUE(store_.fake().wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));

  service_.process->send_signal(SIGTERM);
  std::optional<std::string> record = wait_for_drain_record();
  ASSERT_TRUE(record.has_value()) << service_.process->stderr_text();
  EXPECT_THAT(*record, HasSubstr("INFO  varnok_lambda_server] Draining calls before exit "
                                 "signal=SIGTERM shutdown_grace=" +
                                 GetParam()));
  EXPECT_EQ(wait_for_code("/readyz", 503), 503);
  absl::StatusOr<HttpAnswer> draining = get("/readyz");
  ASSERT_TRUE(draining.ok());
  EXPECT_EQ(draining->body, "draining\n");
  // Still alive, and so still live.
  absl::StatusOr<HttpAnswer> live = get("/healthz");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->code, 200);

  // New calls are refused, on a new connection and on the open one, so callers go elsewhere.
  ASSERT_TRUE(wait_until_not_listening());
  // A channel of its own: gRPC would otherwise share the open connection with it.
  grpc::ChannelArguments own_connection;
  own_connection.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  RawReply on_new =
      raw_unary(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(service_.port),
                                          grpc::InsecureChannelCredentials(), own_connection),
                kNoopPath, "");
  EXPECT_EQ(on_new.status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << on_new.status.error_message();
  // The open connection has the GOAWAY. A client that has not read it yet when it sends the
  // call gets CANCELLED from gRPC's server, which no longer takes calls; either way the
  // call is not served.
  RawReply on_open = raw_unary(channel_, kNoopPath, "");
  EXPECT_THAT(on_open.status.error_code(),
              ::testing::AnyOf(grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::CANCELLED))
      << on_open.status.error_message();
  EXPECT_TRUE(on_open.messages.empty());
  EXPECT_EQ(in_flight.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  store_.fake().release_all();
  RawReply finished = in_flight.get();
  EXPECT_TRUE(finished.status.ok()) << finished.status.error_message();
  EXPECT_EQ(finished.messages, std::vector<std::string>{response_bytes(R"({"resumed":true})")});

  std::optional<varnok::testing::ExitStatus> exit = service_.process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << service_.process->stderr_text();
  int records = 0;
  for (const std::string& line : service_.process->stderr_lines()) {
    records += line.find(kDrainRecord) != std::string::npos;
  }
  EXPECT_EQ(records, 1);
}

INSTANTIATE_TEST_SUITE_P(Graces, InFlightTest,
                         // The longest the parser takes, far beyond what the clocks can add.
                         ::testing::Values("60s", "1099511627776ms"), [](const auto& info) {
                           return info.param == "60s" ? "minute" : "longest";
                         });

struct GraceCase {
  std::string name;
  std::string grace;
  std::chrono::milliseconds grace_ms;
  int signal;
};

class GraceOverTest : public DrainTest, public ::testing::WithParamInterface<GraceCase> {};

// At the end of the grace, a running script and a call parked on the Store are both stopped;
// their callers get what a deadline gives, and the process exits 0.
TEST_P(GraceOverTest, CallsStillRunningGetTheDeadlineStatus) {
  // "spin" asks once and is answered at once, then runs; "park" waits for good.
  store_.fake().set_answer(FakeStore::kFindFileInfos,
                           FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none"));
  ASSERT_NO_FATAL_FAILURE(start({{"SHUTDOWN_GRACE", GetParam().grace}}));
  std::future<RawReply> spinning = call_in_background("spin");
  ASSERT_TRUE(store_.fake().wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  store_.fake().set_answer(FakeStore::kFindFileInfos,
                           FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none").held());
  std::future<RawReply> parked = call_in_background("park");
  ASSERT_TRUE(store_.fake().wait_for_calls(FakeStore::kFindFileInfos, 2, kPatience));

  auto signalled = std::chrono::steady_clock::now();
  service_.process->send_signal(GetParam().signal);
  for (std::future<RawReply>* call : {&spinning, &parked}) {
    RawReply reply = call->get();
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED)
        << reply.status.error_message();
    EXPECT_EQ(reply.status.error_message(), "Timeout expired");
  }
  // Not before the grace was over.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, GetParam().grace_ms);
  std::optional<varnok::testing::ExitStatus> exit = service_.process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 0) << service_.process->stderr_text();
  EXPECT_THAT(
      service_.process->stderr_text(),
      HasSubstr("signal=" + std::string(GetParam().signal == SIGINT ? "SIGINT" : "SIGTERM") +
                " shutdown_grace=" + GetParam().grace));
}

INSTANTIATE_TEST_SUITE_P(
    Graces, GraceOverTest,
    ::testing::Values(GraceCase{"short_grace_sigint", "300ms", std::chrono::milliseconds(300),
                                SIGINT},
                      // Zero drains nothing: the calls in flight are stopped at once.
                      GraceCase{"zero_grace_sigterm", "0s", std::chrono::milliseconds(0), SIGTERM}),
    varnok::testing::CaseName());

// A second signal during the drain ends the process at once, by the signal.
TEST_F(DrainTest, ASecondSignalEndsTheProcessAtOnce) {
  store_.fake().set_answer(FakeStore::kFindFileInfos,
                           FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none").held());
  ASSERT_NO_FATAL_FAILURE(start({{"SHUTDOWN_GRACE", "10m"}}));
  std::future<RawReply> in_flight = call_in_background("park");
  ASSERT_TRUE(store_.fake().wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  service_.process->send_signal(SIGTERM);
  ASSERT_TRUE(wait_for_drain_record().has_value()) << service_.process->stderr_text();
  service_.process->send_signal(SIGTERM);
  std::optional<varnok::testing::ExitStatus> exit = service_.process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, SIGTERM);
  EXPECT_EQ(in_flight.get().status.error_code(), grpc::StatusCode::UNAVAILABLE);
}

class NoGraceTest : public DrainTest, public ::testing::WithParamInterface<int> {};

// Unset, SIGTERM and SIGINT keep their default action: the process ends at once, by the
// signal, without a record, and the call in flight is cut off.
TEST_P(NoGraceTest, ASignalEndsTheProcessAtOnce) {
  store_.fake().set_answer(FakeStore::kFindFileInfos,
                           FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "none").held());
  ASSERT_NO_FATAL_FAILURE(start({{"SHUTDOWN_GRACE", std::nullopt}}));
  std::future<RawReply> in_flight = call_in_background("park");
  ASSERT_TRUE(store_.fake().wait_for_calls(FakeStore::kFindFileInfos, 1, kPatience));
  service_.process->send_signal(GetParam());
  std::optional<varnok::testing::ExitStatus> exit = service_.process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->signal, GetParam());
  EXPECT_FALSE(exit->code.has_value());
  RawReply cut_off = in_flight.get();
  EXPECT_EQ(cut_off.status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << cut_off.status.error_message();
  EXPECT_THAT(service_.process->stderr_text(), ::testing::Not(HasSubstr(kDrainRecord)));
}

INSTANTIATE_TEST_SUITE_P(Signals, NoGraceTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                           return info.param == SIGTERM ? "SIGTERM" : "SIGINT";
                         });

struct BadGrace {
  std::string name;
  std::string value;
};

class BadShutdownGraceTest : public ::testing::TestWithParam<BadGrace> {};

// Checked before the Store is contacted: nothing needs to answer at STORE_URL.
TEST_P(BadShutdownGraceTest, EndsStartUpNamingTheVariable) {
  RefusingPort store;
  auto process = start_service({{"STORE_URL", "http://127.0.0.1:" + std::to_string(store.port())},
                                {"PORT", "0"},
                                {"SHUTDOWN_GRACE", GetParam().value}});
  ASSERT_NE(process, nullptr);
  std::optional<varnok::testing::ExitStatus> exit = process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  std::string err = process->stderr_text();
  EXPECT_THAT(err, HasSubstr("Error: INVALID_ARGUMENT: SHUTDOWN_GRACE \"" + GetParam().value +
                             "\" is not valid: expected a whole number with the unit ms, s or m"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Failed connecting to store service")));
}

INSTANTIATE_TEST_SUITE_P(Values, BadShutdownGraceTest,
                         ::testing::Values(BadGrace{"empty", ""}, BadGrace{"no_unit", "30"},
                                           BadGrace{"hours", "1h"}, BadGrace{"negative", "-1s"},
                                           BadGrace{"leading_blank", " 30s"},
                                           BadGrace{"blank_before_unit", "30 s"},
                                           BadGrace{"fraction", "1.5s"},
                                           // Beyond the longest duration the parser accepts.
                                           BadGrace{"too_long", "99999999999999999m"}),
                         varnok::testing::CaseName());

// /readyz follows the Store channel: 503 while the Store is unreachable, 200 once it is back.
// /healthz does not: the process still serves (Noop answers).
TEST_F(DrainTest, ReadyzFailsWhileTheStoreIsDown) {
  ASSERT_NO_FATAL_FAILURE(start({}));
  EXPECT_EQ(wait_for_code("/readyz", 200), 200);
  store_.fake().stop();
  EXPECT_EQ(wait_for_code("/readyz", 503), 503);
  absl::StatusOr<HttpAnswer> unready = get("/readyz");
  ASSERT_TRUE(unready.ok());
  EXPECT_EQ(unready->body, "store unreachable\n");
  absl::StatusOr<HttpAnswer> live = get("/healthz");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->code, 200);
  EXPECT_EQ(live->body, "ok\n");
  ASSERT_TRUE(store_.fake().restart().ok());
  EXPECT_EQ(wait_for_code("/readyz", 200), 200);
}

}  // namespace
}  // namespace varnok::testing
