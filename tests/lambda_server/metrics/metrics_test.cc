// The metrics component: what each report does to the exposition, bounded labels, the worker
// pool read at scrape time, Lua memory to the byte, and the HTTP endpoint.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <sstream>

#include "absl/status/status.h"
#include "lambda_server/metrics/lua_memory.h"
#include "lambda_server/metrics/metrics_server.h"
#include "lambda_server/metrics/prometheus_metrics.h"
#include "metrics_text.h"
#include "service_process.h"
#include "varnok/testing/status_is.h"

namespace varnok::lambda_server::metrics {
namespace {

using std::chrono::milliseconds;
using testing::sample_values;
using varnok::testing::StatusIs;

// Drives PrometheusMetrics through direct report calls and checks the result in the form a scraper
// would get: exposition() collects and serializes the metric families, and sample_values() turns
// that text into a map keyed by name and labels. The later tests put MetricsServer in front of the
// same object and read it over loopback HTTP, with SetHealth supplying the health answers.
// kPatience bounds the waits in the worker gauge test, so a broken handshake ends in a failure
// instead of a hang.
constexpr auto kPatience = std::chrono::seconds(10);

// Gathers the families of each collectable into one list and serializes them together. The
// collectables are weak pointers, so each is locked for as long as it is being read, and an
// expired one is passed over.
std::string exposition(const PrometheusMetrics& metrics) {
  std::vector<prometheus::MetricFamily> families;
  for (const auto& weak : metrics.collectables()) {
    std::shared_ptr<prometheus::Collectable> collectable = weak.lock();
    if (!collectable) continue;
    for (prometheus::MetricFamily& family : collectable->Collect()) {
      families.push_back(std::move(family));
    }
  }
  std::ostringstream text;
  prometheus::TextSerializer().Serialize(text, families);
  return text.str();
}

class PrometheusMetricsTest : public ::testing::Test {
 protected:
  // Takes a new snapshot on each call, so a map kept from earlier does not change with later
  // reports. Tests look keys up with at(), which throws on a missing series, so a series that
  // vanished cannot pass for a zero.
  std::map<std::string, double> values() { return sample_values(exposition(metrics_)); }

  // Must stay above metrics_, which is constructed from it and, as the later member, is destroyed
  // first. A single worker makes the busy and waiting counts predictable.
  exec::WorkerPool workers_{1};
  PrometheusMetrics metrics_{workers_};
};

TEST_F(PrometheusMetricsTest, CallsCountByCodeTimeAndInFlight) {
  std::map<std::string, double> before = values();
  // Every code has its series from the start.
  EXPECT_EQ(before.at("varnok_lambda_calls_total{code=\"OK\"}"), 0);
  EXPECT_EQ(before.at("varnok_lambda_calls_total{code=\"UNAUTHENTICATED\"}"), 0);
  EXPECT_EQ(before.at("varnok_lambda_calls_in_flight"), 0);

  // Four starts are paired with four answers below: three answers bring the gauge to 4 - 3 = 1,
  // and the one with code 99 brings it to 0.
  for (int i = 0; i < 4; ++i) metrics_.call_started();
  EXPECT_EQ(values().at("varnok_lambda_calls_in_flight"), 4);
  metrics_.call_answered(grpc::StatusCode::OK, milliseconds(3));
  metrics_.call_answered(grpc::StatusCode::OK, milliseconds(40));
  metrics_.call_answered(grpc::StatusCode::NOT_FOUND, milliseconds(2));
  EXPECT_EQ(values().at("varnok_lambda_calls_in_flight"), 1);
  // A number outside gRPC's codes must not make a series of its own.
  metrics_.call_answered(static_cast<grpc::StatusCode>(99), milliseconds(1));

  std::map<std::string, double> after = values();
  EXPECT_EQ(after.at("varnok_lambda_calls_in_flight"), 0);
  EXPECT_EQ(after.at("varnok_lambda_calls_total{code=\"OK\"}"), 2);
  EXPECT_EQ(after.at("varnok_lambda_calls_total{code=\"NOT_FOUND\"}"), 1);
  // The one UNKNOWN call is the one answered with code 99.
  EXPECT_EQ(after.at("varnok_lambda_calls_total{code=\"UNKNOWN\"}"), 1);
  EXPECT_EQ(after.at("varnok_lambda_calls_total{code=\"CANCELLED\"}"), 0);
  EXPECT_EQ(after.at("varnok_lambda_call_duration_seconds_count"), 4);
  // The durations are 3 + 40 + 2 + 1 = 46 ms, exported in seconds. The tolerance absorbs rounding
  // from adding binary fractions.
  EXPECT_NEAR(after.at("varnok_lambda_call_duration_seconds_sum"), 0.046, 1e-9);
  // Histogram buckets are cumulative. Up to 2.5 ms there are the 1 and 2 ms calls, up to 5 ms the
  // 3 ms call joins them, and the 40 ms call shows up only in larger buckets, so le="30" already
  // holds the full count of 4.
  EXPECT_EQ(after.at("varnok_lambda_call_duration_seconds_bucket{le=\"0.0025\"}"), 2);
  EXPECT_EQ(after.at("varnok_lambda_call_duration_seconds_bucket{le=\"0.005\"}"), 3);
  EXPECT_EQ(after.at("varnok_lambda_call_duration_seconds_bucket{le=\"30\"}"), 4);
  EXPECT_EQ(after.at("varnok_lambda_call_duration_seconds_bucket{le=\"+Inf\"}"), 4);
}

TEST_F(PrometheusMetricsTest, StoreCallsBySeriesOfMethodAndCode) {
  metrics_.call_ended("FindLambda", grpc::StatusCode::OK, milliseconds(1));
  metrics_.call_ended("FindLambda", grpc::StatusCode::OK, milliseconds(2));
  metrics_.call_ended("FindLambda", grpc::StatusCode::UNAVAILABLE, milliseconds(3));
  metrics_.call_ended("StreamUploadedFile", grpc::StatusCode::OK, milliseconds(4));
  // Names outside the fixed set, and codes outside gRPC's, fold into bounded series.
  metrics_.call_ended("Unheard", grpc::StatusCode::OK, milliseconds(5));
  // The method name here is a known one, so only the code folds: the series is Noop with UNKNOWN,
  // not "other".
  metrics_.call_ended("Noop", static_cast<grpc::StatusCode>(42), milliseconds(6));

  std::map<std::string, double> after = values();
  const std::string name = "varnok_lambda_store_call_duration_seconds_count";
  // The key must spell the labels in the order the text writes them, code before method, because
  // sample_values() does not sort them.
  EXPECT_EQ(after.at(name + "{code=\"OK\",method=\"FindLambda\"}"), 2);
  EXPECT_EQ(after.at(name + "{code=\"UNAVAILABLE\",method=\"FindLambda\"}"), 1);
  EXPECT_EQ(after.at(name + "{code=\"OK\",method=\"StreamUploadedFile\"}"), 1);
  EXPECT_EQ(after.at(name + "{code=\"OK\",method=\"other\"}"), 1);
  EXPECT_EQ(after.at(name + "{code=\"UNKNOWN\",method=\"Noop\"}"), 1);
  // Counts the distinct method and code pairs. The prefix ends in _count, so the bucket and sum
  // lines of the same histogram are left out. Six calls give five series because the two
  // successful FindLambda calls share one.
  size_t series = 0;
  for (const auto& [key, value] : after) series += key.starts_with(name) ? 1 : 0;
  EXPECT_EQ(series, 5u);
}

TEST_F(PrometheusMetricsTest, LuaMemoryGoesToItsBytesBucket) {
  // 100 KiB is 102400 bytes, between the 65536 and 131072 bounds; 3 MiB is 3145728 bytes, between
  // 2097152 and 4194304. The checks below look just under and just over each value, so a size
  // reported in the wrong unit would land in the wrong bucket.
  metrics_.lua_state_closed(100 * 1024);
  metrics_.lua_state_closed(3 * 1024 * 1024);
  std::map<std::string, double> after = values();
  EXPECT_EQ(after.at("varnok_lambda_lua_memory_bytes_count"), 2);
  EXPECT_EQ(after.at("varnok_lambda_lua_memory_bytes_sum"), 100 * 1024 + 3 * 1024 * 1024);
  EXPECT_EQ(after.at("varnok_lambda_lua_memory_bytes_bucket{le=\"65536\"}"), 0);
  EXPECT_EQ(after.at("varnok_lambda_lua_memory_bytes_bucket{le=\"131072\"}"), 1);
  EXPECT_EQ(after.at("varnok_lambda_lua_memory_bytes_bucket{le=\"2097152\"}"), 1);
  EXPECT_EQ(after.at("varnok_lambda_lua_memory_bytes_bucket{le=\"4194304\"}"), 2);
}

// The pool's gauges are read when scraped: a task held on the only worker shows as busy,
// the one behind it as waiting.
TEST_F(PrometheusMetricsTest, WorkerGaugesReadThePoolAtScrapeTime) {
  // Shared with the held task: it may still be waking when this test's body returns, and
  // the pool is only joined after that.
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  // Captures the shared pointer by value, so the task keeps the gate alive by itself.
  workers_.post([gate] {
    std::unique_lock lock(gate->mutex);
    gate->holding = true;
    gate->changed.notify_all();
    // Waiting gives up the mutex, which lets the test thread lock it to see holding and later to
    // set released. The time limit also covers a test that returns early at the assertion below
    // without releasing: the worker still finishes, and the pool can be joined.
    gate->changed.wait_for(lock, kPatience, [&] { return gate->released; });
  });
  workers_.post([] {});
  {
    // The scrape has to come after the worker has picked up the first task. Before that, both
    // tasks could still be queued, and the gauges would read 0 busy and 2 waiting.
    std::unique_lock lock(gate->mutex);
    ASSERT_TRUE(gate->changed.wait_for(lock, kPatience, [&] { return gate->holding; }));
  }
  // Taken while the task is still held, then compared after the release, so the checks do not
  // depend on how fast the worker wakes.
  std::map<std::string, double> held = values();
  {
    std::lock_guard lock(gate->mutex);
    gate->released = true;
    gate->changed.notify_all();
  }
  EXPECT_EQ(held.at("varnok_lambda_workers_busy"), 1);
  EXPECT_EQ(held.at("varnok_lambda_calls_waiting_for_worker"), 1);
  EXPECT_EQ(held.at("varnok_lambda_workers"), 1);
}

TEST(StatusCodeNameTest, NamesEveryGrpcCodeAsAbseilDoes) {
  // 0 to 16 is the range of gRPC status codes, from OK to UNAUTHENTICATED. Abseil uses the same
  // numbers, which is why one integer can be cast to both enums.
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(code)),
              absl::StatusCodeToString(static_cast<absl::StatusCode>(code)))
        << code;
  }
  // 17 and -1 lie just outside the two ends of the range.
  EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(17)), "UNKNOWN");
  EXPECT_EQ(status_code_name(static_cast<grpc::StatusCode>(-1)), "UNKNOWN");
}

// Byte-exact, not whole KiB: a small string moves the count by about its size.
TEST(LuaMemoryTest, CountsBytesNotKilobytes) {
  lua_State* L = luaL_newstate();
  ASSERT_NE(L, nullptr);
  // With the collector stopped, no garbage is freed between the readings, so each difference comes
  // from the string just pushed.
  lua_gc(L, LUA_GCSTOP, 0);
  size_t before = lua_memory_bytes(L);
  // Lua makes its own copy of the string, so the temporary may go away at the end of the
  // statement.
  lua_pushstring(L, std::string(100, 'x').c_str());
  size_t small = lua_memory_bytes(L);
  lua_pushstring(L, std::string(1 << 20, 'y').c_str());
  size_t large = lua_memory_bytes(L);
  lua_close(L);
  // The lower bound is the text itself and the upper one leaves room for the string's header. A
  // count in whole KiB would move by 0 or by at least 1024 here and miss the range from 100 to
  // 199.
  EXPECT_GE(small - before, 100u);
  EXPECT_LT(small - before, 200u);
  EXPECT_GE(large - small, size_t{1} << 20);
  EXPECT_LT(large - small, (size_t{1} << 20) + 200);
}

// Health checks whose answers the test sets.
class SetHealth final : public HealthChecks {
 public:
  absl::Status liveness() const override {
    std::lock_guard lock(mutex_);
    return liveness_;
  }
  absl::Status readiness() const override {
    std::lock_guard lock(mutex_);
    return readiness_;
  }
  // Replaces both answers under one lock, so a check running on another thread cannot read a
  // status while it is being assigned.
  void set(absl::Status liveness, absl::Status readiness) {
    std::lock_guard lock(mutex_);
    liveness_ = std::move(liveness);
    readiness_ = std::move(readiness);
  }

 private:
  // Mutable because the const checks have to lock it.
  mutable std::mutex mutex_;
  // A default absl::Status is OK, so both checks pass until set() is called.
  absl::Status liveness_;
  absl::Status readiness_;
};

TEST(MetricsServerTest, ServesTheExpositionOnTheBoundPort) {
  exec::WorkerPool workers(1);
  PrometheusMetrics metrics(workers);
  metrics.call_started();
  metrics.call_answered(grpc::StatusCode::INTERNAL, milliseconds(1));
  SetHealth health;
  // Port 0 asks the system for a free port, so tests can run side by side; port() then gives the
  // real one. The pool, metrics and health objects are declared earlier and therefore outlive the
  // server.
  absl::StatusOr<std::unique_ptr<MetricsServer>> server = MetricsServer::start(0, metrics, health);
  ASSERT_TRUE(server.ok()) << server.status();
  ASSERT_NE((*server)->port(), 0);
  absl::StatusOr<std::string> text = testing::http_get((*server)->port(), "/metrics");
  ASSERT_TRUE(text.ok()) << text.status();
  std::map<std::string, double> values = sample_values(*text);
  EXPECT_EQ(values.at("varnok_lambda_calls_total{code=\"INTERNAL\"}"), 1);
  EXPECT_EQ(values.count("varnok_lambda_workers_busy"), 1u);
  EXPECT_EQ(values.at("varnok_lambda_workers_stuck"), 0);
  // Searches the raw text because sample_values() drops comment lines, HELP among them.
  EXPECT_NE(text->find("# HELP varnok_lambda_calls_total "), std::string::npos);
}

// Each endpoint follows its own check, asked afresh at every request, and the two never mix.
TEST(MetricsServerTest, HealthEndpointsAnswerTheirChecksAtEachRequest) {
  exec::WorkerPool workers(1);
  PrometheusMetrics metrics(workers);
  SetHealth health;
  absl::StatusOr<std::unique_ptr<MetricsServer>> server = MetricsServer::start(0, metrics, health);
  ASSERT_TRUE(server.ok()) << server.status();
  struct Case {
    const char* name;
    absl::Status liveness;
    absl::Status readiness;
    int healthz;
    std::string healthz_body;
    int readyz;
    std::string readyz_body;
  };
  // The cases run in order against one server. Each check fails alone once, which shows a mix-up
  // of the two endpoints, and the last case shows that an earlier failure does not stick.
  const Case cases[] = {
      {"both_ok", absl::OkStatus(), absl::OkStatus(), 200, "ok\n", 200, "ok\n"},
      {"not_ready", absl::OkStatus(), absl::UnavailableError("draining"), 200, "ok\n", 503,
       "draining\n"},
      {"not_live", absl::UnavailableError("stuck"), absl::OkStatus(), 503, "stuck\n", 200, "ok\n"},
      {"back_to_ok", absl::OkStatus(), absl::OkStatus(), 200, "ok\n", 200, "ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    health.set(c.liveness, c.readiness);
    // Uses http_request() because 503 is an expected answer here; http_get() would turn it into an
    // error and lose the separate code and body.
    absl::StatusOr<testing::HttpAnswer> healthz =
        testing::http_request((*server)->port(), "/healthz");
    absl::StatusOr<testing::HttpAnswer> readyz =
        testing::http_request((*server)->port(), "/readyz");
    ASSERT_TRUE(healthz.ok()) << healthz.status();
    ASSERT_TRUE(readyz.ok()) << readyz.status();
    EXPECT_EQ(healthz->code, c.healthz);
    EXPECT_EQ(healthz->body, c.healthz_body);
    EXPECT_EQ(readyz->code, c.readyz);
    EXPECT_EQ(readyz->body, c.readyz_body);
  }
  // A failing check does not touch the metrics beside it.
  health.set(absl::UnavailableError("stuck"), absl::UnavailableError("draining"));
  EXPECT_TRUE(testing::http_get((*server)->port(), "/metrics").ok());
}

TEST(MetricsServerTest, APortInUseFailsNamingTheVariable) {
  exec::WorkerPool workers(1);
  PrometheusMetrics metrics(workers);
  // Keeps its port occupied while the server tries to bind the same one.
  varnok::testing::BusyPort busy;
  SetHealth health;
  absl::StatusOr<std::unique_ptr<MetricsServer>> server =
      MetricsServer::start(static_cast<uint16_t>(busy.port()), metrics, health);
  ASSERT_FALSE(server.ok());
  EXPECT_THAT(server,
              StatusIs(absl::StatusCode::kUnavailable, ::testing::HasSubstr("METRICS_PORT")));
}

}  // namespace
}  // namespace varnok::lambda_server::metrics
