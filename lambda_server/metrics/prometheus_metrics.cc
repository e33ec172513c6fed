// Metric families, their buckets and help texts, and the worker pool's load read at scrape time.
#include "lambda_server/metrics/prometheus_metrics.h"

#include <string>
#include <utility>

namespace varnok::lambda_server::metrics {
namespace {

// Records what happens to calls in Prometheus series and hands those to a scraper. A RunLambda
// call raises the in-flight gauge in call_started; call_answered lowers it and files the status
// code and the time taken. The series belong to registry_, and the members point into it, so
// recording needs no lookup by name. The RunLambda series exist from construction, while those for
// Store calls are made at first use and cached in store_series_. The worker pool's load is not
// recorded at all: worker_load_ reads it when a scrape collects.
constexpr std::string_view kCodeNames[] = {
    "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
    "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
    "DATA_LOSS", "UNAUTHENTICATED"};

// From 100 us (a Noop-sized call) to 30 s (a script that waits on a slow device).
const prometheus::Histogram::BucketBoundaries& duration_buckets() {
  // Inclusive upper bounds in seconds, in ascending order as the histogram requires. A call of 0.3
  // s falls into the 0.5 bucket, and one above 30 s is counted just in the implicit +Inf bucket.
  static const prometheus::Histogram::BucketBoundaries kBuckets = {
      0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
      0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30};
  return kBuckets;
}

// Doublings from 64 KiB (below a fresh state with its modules) to 1 GiB.
prometheus::Histogram::BucketBoundaries memory_buckets() {
  prometheus::Histogram::BucketBoundaries buckets;
  // Gives 15 bounds, 2^16 to 2^30. Doubling a power of two is exact in a double, so the last step
  // equals 1 GiB and the <= includes it.
  for (double bytes = 64 * 1024; bytes <= 1024.0 * 1024 * 1024; bytes *= 2) {
    buckets.push_back(bytes);
  }
  return buckets;
}

double seconds(std::chrono::steady_clock::duration took) {
  // Converting to a floating-point duration keeps the fraction: 1500 us gives 0.0015, where whole
  // seconds would give 0.
  return std::chrono::duration<double>(took).count();
}

prometheus::MetricFamily gauge_family(std::string name, std::string help, double value) {
  prometheus::ClientMetric metric;
  metric.gauge.value = value;
  return prometheus::MetricFamily{.name = std::move(name),
                                  .help = std::move(help),
                                  .type = prometheus::MetricType::Gauge,
                                  .metric = {std::move(metric)}};
}

// Read at each scrape, so the pool pays nothing between scrapes.
class WorkerLoad final : public prometheus::Collectable {
 public:
  // Keeps a reference, so the pool must outlive this object, which a running scrape can hold a
  // little longer through its locked pointer.
  explicit WorkerLoad(const exec::WorkerPool& workers) : workers_(workers) {}

  std::vector<prometheus::MetricFamily> Collect() const override {
    // Queued, busy and stuck come from this one reading; the thread count is asked for separately
    // and may belong to a slightly later moment.
    exec::WorkerPool::Load load = workers_.load();
    return {
        gauge_family("varnok_lambda_calls_waiting_for_worker",
                     "Call steps (a fetched lambda to start, a woken handler to resume) queued "
                     "for a worker thread and not yet started",
                     static_cast<double>(load.queued)),
        gauge_family("varnok_lambda_workers_busy", "Worker threads running a call step now",
                     static_cast<double>(load.busy)),
        gauge_family("varnok_lambda_workers", "Worker threads that run Lua",
                     static_cast<double>(workers_.thread_count())),
        gauge_family("varnok_lambda_workers_stuck",
                     "Worker threads replaced while blocked in a stopped call, and still blocked",
                     static_cast<double>(load.stuck)),
    };
  }

 private:
  const exec::WorkerPool& workers_;
};

}  // namespace

std::string_view status_code_name(grpc::StatusCode code) {
  auto index = static_cast<size_t>(code);
  // The names stand in the order of gRPC's numeric codes, so code 4 gives DEADLINE_EXCEEDED. A
  // number outside the table, such as 99, gives UNKNOWN; a negative one turns huge in the cast and
  // does the same.
  return index < std::size(kCodeNames) ? kCodeNames[index] : "UNKNOWN";
}

PrometheusMetrics::PrometheusMetrics(const exec::WorkerPool& workers)
    : registry_(std::make_shared<prometheus::Registry>()),
      worker_load_(std::make_shared<WorkerLoad>(workers)) {
  auto& calls = prometheus::BuildCounter()
                    .Name("varnok_lambda_calls_total")
                    .Help("RunLambda calls answered, by the gRPC status code the caller got")
                    .Register(*registry_);
  // Making every code's series now lets each show as 0 before its first call, so a first failure
  // appears as a rise from 0. kCodes must not exceed the number of names.
  for (size_t code = 0; code < kCodes; ++code) {
    calls_by_code_[code] = &calls.Add({{"code", std::string(kCodeNames[code])}});
  }
  call_duration_ = &prometheus::BuildHistogram()
                        .Name("varnok_lambda_call_duration_seconds")
                        .Help("Time from a RunLambda call's arrival to its answer")
                        .Register(*registry_)
                        .Add({}, duration_buckets());
  calls_in_flight_ = &prometheus::BuildGauge()
                          .Name("varnok_lambda_calls_in_flight")
                          .Help("RunLambda calls arrived and not yet answered")
                          .Register(*registry_)
                          .Add({});
  lua_memory_ = &prometheus::BuildHistogram()
                     .Name("varnok_lambda_lua_memory_bytes")
                     .Help("The most memory a call's Lua state held (its peak)")
                     .Register(*registry_)
                     .Add({}, memory_buckets());
  // Registers just the family; store_series adds the labelled histograms, so a method and code
  // that never occurred together have no series.
  store_call_duration_ = &prometheus::BuildHistogram()
                              .Name("varnok_lambda_store_call_duration_seconds")
                              .Help(
                                  "Calls to the Store, by method and the gRPC status code "
                                  "they ended with on the wire")
                              .Register(*registry_);
}

std::vector<std::weak_ptr<prometheus::Collectable>> PrometheusMetrics::collectables() const {
  // Both convert to weak pointers, so whoever scrapes does not keep them alive.
  return {registry_, worker_load_};
}

void PrometheusMetrics::call_started() { calls_in_flight_->Increment(); }

// Must follow exactly one call_started for the same call, or the in-flight gauge drifts for good.
void PrometheusMetrics::call_answered(grpc::StatusCode code,
                                      std::chrono::steady_clock::duration took) {
  auto index = static_cast<size_t>(code);
  // A code outside the table is counted as UNKNOWN, which keeps the index within calls_by_code_.
  calls_by_code_[index < kCodes ? index : static_cast<size_t>(grpc::StatusCode::UNKNOWN)]
      ->Increment();
  call_duration_->Observe(seconds(took));
  calls_in_flight_->Decrement();
}

void PrometheusMetrics::lua_state_closed(size_t bytes) {
  lua_memory_->Observe(static_cast<double>(bytes));
}

void PrometheusMetrics::call_ended(std::string_view method, grpc::StatusCode code,
                                   std::chrono::steady_clock::duration took) {
  store_series(method, code).Observe(seconds(took));
}

prometheus::Histogram& PrometheusMetrics::store_series(std::string_view method,
                                                       grpc::StatusCode code) {
  // The observer's names; anything else counts as "other", the last row.
  constexpr std::string_view kMethods[kStoreMethods] = {"Noop", "FindLambda", "FindFileInfos",
                                                        "StreamUploadedFile", "other"};
  // Stops at the last row without comparing it: "FindLambda" gives row 1, and an unlisted name
  // runs on to "other". This keeps the number of label values fixed whatever name comes in.
  size_t row = 0;
  while (row + 1 < kStoreMethods && kMethods[row] != method) ++row;
  auto column = static_cast<size_t>(code);
  if (column >= kCodes) column = static_cast<size_t>(grpc::StatusCode::UNKNOWN);
  std::atomic<prometheus::Histogram*>& slot = store_series_[row][column];
  // Pairs with the release store below: a thread that sees the pointer also sees the finished
  // histogram. After the first use of a method and code, this load replaces the lookup by labels.
  prometheus::Histogram* series = slot.load(std::memory_order_acquire);
  if (series == nullptr) {
    // Add is thread-safe and hands a racing caller the series already made.
    series = &store_call_duration_->Add(
        {{"method", std::string(kMethods[row])}, {"code", std::string(kCodeNames[column])}},
        duration_buckets());
    // Threads that raced here store the same pointer, so the order of their stores does not
    // matter.
    slot.store(series, std::memory_order_release);
  }
  return *series;
}

}  // namespace varnok::lambda_server::metrics
