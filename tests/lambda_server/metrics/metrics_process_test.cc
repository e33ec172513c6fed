// METRICS_PORT on the real binary against a fake Store: off by default, a bad value ends
// start-up, and a scrape after calls shows exactly what those calls did.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "lambda_store.h"
#include "metrics_text.h"
#include "service_process.h"
#include "varnok/testing/case_name.h"

namespace varnok::testing {
namespace {

using ::testing::HasSubstr;

struct BadValue {
  std::string name;
  std::string value;
};

class BadMetricsPortTest : public ::testing::TestWithParam<BadValue> {};

// Checked before the Store is contacted: nothing needs to answer at STORE_URL.
TEST_P(BadMetricsPortTest, EndsStartUpNamingTheVariable) {
  RefusingPort store;
  auto process = start_service({{"STORE_URL", "http://127.0.0.1:" + std::to_string(store.port())},
                                {"PORT", "0"},
                                {"METRICS_PORT", GetParam().value}});
  ASSERT_NE(process, nullptr);
  std::optional<varnok::testing::ExitStatus> exit = process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  std::string err = process->stderr_text();
  EXPECT_THAT(err, HasSubstr("Error: "));
  EXPECT_THAT(err, HasSubstr("METRICS_PORT must be a decimal number from 0 to 65535"));
  EXPECT_THAT(err, ::testing::Not(HasSubstr("Failed connecting to store service")));
}

INSTANTIATE_TEST_SUITE_P(Values, BadMetricsPortTest,
                         ::testing::Values(BadValue{"empty", ""}, BadValue{"too_large", "65536"},
                                           BadValue{"negative", "-1"},
                                           BadValue{"leading_blank", " 9100"},
                                           BadValue{"name", "metrics"}),
                         varnok::testing::CaseName());

TEST(MetricsPortStartUpTest, APortInUseEndsStartUp) {
  LambdaStore store;
  ASSERT_TRUE(store.fake().start().ok());
  BusyPort busy;
  auto process = start_service(
      {{"STORE_URL", store.url()}, {"PORT", "0"}, {"METRICS_PORT", std::to_string(busy.port())}});
  ASSERT_NE(process, nullptr);
  std::optional<varnok::testing::ExitStatus> exit = process->wait_for_exit(kPatience);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->code, 1);
  EXPECT_THAT(process->stderr_text(), HasSubstr("Error: "));
  EXPECT_THAT(process->stderr_text(), HasSubstr("METRICS_PORT: cannot serve metrics on"));
}

// Unset, the service listens on its gRPC port and nothing else.
TEST(MetricsPortStartUpTest, UnsetServesNoMetrics) {
  LambdaStore store;
  ASSERT_TRUE(store.fake().start().ok());
  auto process =
      start_service({{"STORE_URL", store.url()}, {"PORT", "0"}, {"METRICS_PORT", std::nullopt}});
  ASSERT_NE(process, nullptr);
  ASSERT_TRUE(process->wait_for_listening_port(kPatience).has_value()) << process->stderr_text();
  // A Noop answered proves start-up is over.
  int port = process->listening_ports().front();
  RawReply noop = raw_unary(local_channel(port), kNoopPath, "");
  EXPECT_TRUE(noop.status.ok()) << noop.status.error_message();
  EXPECT_EQ(process->listening_ports().size(), 1u);
  EXPECT_THAT(process->stderr_text(), ::testing::Not(HasSubstr("metrics")));
}

class MetricsScrapeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.fake().start().ok());
    std::optional<RunningService> service =
        start_listening_service(store_.url(), {}, {{"METRICS_PORT", "0"}});
    ASSERT_TRUE(service.has_value());
    process_ = std::move(service->process);
    metrics_port_ = service->metrics_port;
    channel_ = local_channel(service->port);
  }

  std::map<std::string, double> scrape() {
    absl::StatusOr<std::string> text = http_get(metrics_port_, "/metrics");
    EXPECT_TRUE(text.ok()) << text.status();
    last_text_ = text.value_or("");
    return sample_values(last_text_);
  }

  // Scrapes until `done` holds for the values (the service answers before it counts the
  // state it closes after a deadline).
  std::map<std::string, double> scrape_until(
      const std::function<bool(const std::map<std::string, double>&)>& done) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::map<std::string, double> values = scrape();
    while (!done(values) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      values = scrape();
    }
    return values;
  }

  RawReply run(const std::string& id, const RawCallOptions& options = {}) {
    return raw_unary(channel_, kRunLambdaPath,
                     wire::lambda_v1::encode_run_lambda_request(request_for(id, "{}")), options);
  }

  LambdaStore store_;
  std::unique_ptr<varnok::testing::Process> process_;
  int metrics_port_ = 0;
  std::shared_ptr<grpc::Channel> channel_;
  std::string last_text_;
};

double value_or_zero(const std::map<std::string, double>& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() ? 0 : found->second;
}

// A caller that hangs up before its request arrived is gone, like one that hangs up later: it
// counts as CANCELLED, not as a request the service failed. One that ends its stream without
// a request still gets, and counts as, INTERNAL.
TEST_F(MetricsScrapeTest, CallersHangingUpBeforeTheirRequestCountAsCancelled) {
  std::map<std::string, double> before = scrape();
  RawCallOptions hang_up;
  hang_up.cancel_before_sending = true;
  constexpr int kCallers = 20;
  const std::string request = wire::lambda_v1::encode_run_lambda_request(request_for("x", "{}"));
  for (int i = 0; i < kCallers; ++i) raw_call(channel_, kRunLambdaPath, {request}, hang_up);
  RawReply without_request = raw_call(channel_, kRunLambdaPath, {});
  EXPECT_EQ(without_request.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(without_request.status.error_message(), "Missing request message.");
  // The answer is counted once the call is done, a moment after the caller has it.
  const std::string internal = "varnok_lambda_calls_total{code=\"INTERNAL\"}";
  std::map<std::string, double> after = scrape_until([&](const auto& values) {
    return value_or_zero(values, "varnok_lambda_calls_in_flight") == 0 &&
           value_or_zero(values, internal) > value_or_zero(before, internal);
  });
  auto moved = [&](const std::string& code) {
    const std::string key = "varnok_lambda_calls_total{code=\"" + code + "\"}";
    return after.at(key) - before.at(key);
  };
  EXPECT_EQ(moved("INTERNAL"), 1);
  // Each hang-up the service saw at all.
  EXPECT_GE(moved("CANCELLED"), 1);
  EXPECT_LE(moved("CANCELLED"), kCallers);
}

TEST_F(MetricsScrapeTest, CallsMoveTheCountersExactly) {
  store_.add_script("echo-7f3a9c", "return {handler = function(event) return event end}");
  // Parked on a Store call that never answers until its deadline.
  store_.add_script("wait-51b2e0", R"lua(return {handler = function(event, context)
    return {id = context:generateFileFromContents("stored.txt", "hello").id}
  end})lua");
  store_.fake().set_answer(varnok::testing::FakeStore::kFindFileInfos,
                           varnok::testing::FakeAnswer::no_message().held());
  std::map<std::string, double> before = scrape();
  // The start-up check went through the observed channel.
  EXPECT_EQ(before.at("varnok_lambda_store_call_duration_seconds_count{code="
                      "\"OK\",method=\"Noop\"}"),
            1);
  EXPECT_EQ(before.at("varnok_lambda_calls_in_flight"), 0);

  for (int i = 0; i < 3; ++i) EXPECT_TRUE(run("echo-7f3a9c").status.ok());
  EXPECT_EQ(run("absent-0c4d1e").status.error_code(), grpc::StatusCode::NOT_FOUND);
  RawCallOptions short_deadline;
  short_deadline.timeout = std::chrono::milliseconds(300);
  run("wait-51b2e0", short_deadline);

  const std::string memory_count = "varnok_lambda_lua_memory_bytes_count";
  // The parked call's Store call ends a moment after its state was closed.
  const std::string cancelled_lookup =
      "varnok_lambda_store_call_duration_seconds_count{code=\"CANCELLED\",method="
      "\"FindFileInfos\"}";
  std::map<std::string, double> after = scrape_until([&](const auto& values) {
    return value_or_zero(values, "varnok_lambda_calls_in_flight") == 0 &&
           value_or_zero(values, memory_count) - value_or_zero(before, memory_count) >= 4 &&
           value_or_zero(values, cancelled_lookup) >= 1;
  });
  auto moved = [&](const std::string& key) { return after.at(key) - before.at(key); };

  // Every code's series is there from the start; only three moved.
  std::set<std::string> codes_moved;
  for (const auto& [key, value] : after) {
    if (key.starts_with("varnok_lambda_calls_total{") && value != before.at(key)) {
      codes_moved.insert(key);
    }
  }
  EXPECT_EQ(codes_moved, (std::set<std::string>{"varnok_lambda_calls_total{code=\"CANCELLED\"}",
                                                "varnok_lambda_calls_total{code=\"NOT_FOUND\"}",
                                                "varnok_lambda_calls_total{code=\"OK\"}"}));
  EXPECT_EQ(moved("varnok_lambda_calls_total{code=\"OK\"}"), 3);
  EXPECT_EQ(moved("varnok_lambda_calls_total{code=\"NOT_FOUND\"}"), 1);
  EXPECT_EQ(moved("varnok_lambda_calls_total{code=\"CANCELLED\"}"), 1);
  EXPECT_EQ(after.at("varnok_lambda_calls_in_flight"), 0);
  EXPECT_EQ(moved("varnok_lambda_call_duration_seconds_count"), 5);
  // The waiting call lasted until just before its 300 ms deadline.
  EXPECT_GE(moved("varnok_lambda_call_duration_seconds_sum"), 0.25);
  EXPECT_EQ(moved("varnok_lambda_call_duration_seconds_bucket{le=\"0.1\"}"), 4);

  const std::string find = "varnok_lambda_store_call_duration_seconds_count{code=\"";
  EXPECT_EQ(value_or_zero(after, find + "OK\",method=\"FindLambda\"}"), 4);
  EXPECT_EQ(value_or_zero(after, find + "NOT_FOUND\",method=\"FindLambda\"}"), 1);
  // Closing the parked call's state cancelled its Store call.
  EXPECT_EQ(value_or_zero(after, find + "CANCELLED\",method=\"FindFileInfos\"}"), 1);
  // Four states were made and closed; the missing lambda never got one.
  EXPECT_EQ(moved(memory_count), 4);
  EXPECT_GT(moved("varnok_lambda_lua_memory_bytes_sum"), 4 * 1024);
  EXPECT_GE(after.at("varnok_lambda_workers"), 1);
  EXPECT_EQ(after.count("varnok_lambda_workers_busy"), 1u);
  EXPECT_EQ(after.count("varnok_lambda_calls_waiting_for_worker"), 1u);

  // Labels hold names from fixed sets only: never an id, never a message.
  const std::set<std::string> methods = {"Noop", "FindLambda", "FindFileInfos",
                                         "StreamUploadedFile", "other"};
  for (const Sample& sample : parse_samples(last_text_)) {
    // Only the service's own metrics are served.
    EXPECT_TRUE(sample.name.starts_with("varnok_lambda_")) << sample.name;
    for (const auto& [label, value] : sample.labels) {
      if (label == "code") {
        bool known = false;
        for (int code = 0; code <= 16; ++code) {
          known |= value == absl::StatusCodeToString(static_cast<absl::StatusCode>(code));
        }
        EXPECT_TRUE(known) << sample.name << " code=" << value;
      } else if (label == "method") {
        EXPECT_EQ(methods.count(value), 1u) << sample.name << " method=" << value;
      } else {
        EXPECT_EQ(label, "le") << sample.name;
      }
    }
  }
  for (const char* id : {"echo-7f3a9c", "absent-0c4d1e", "wait-51b2e0"}) {
    EXPECT_THAT(last_text_, ::testing::Not(HasSubstr(id)));
  }
}

}  // namespace
}  // namespace varnok::testing
