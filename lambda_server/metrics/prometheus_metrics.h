// The service's metrics in a Prometheus registry: RunLambda calls, the worker pool, Store calls
// and Lua memory, all named varnok_lambda_*.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "lambda_server/metrics/service_metrics.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/store_client/call_observer.h"

namespace varnok::lambda_server::metrics {

// Label values come from fixed sets only (status code names, the Store's method names), so
// the number of series is bounded whatever the calls carry.
class PrometheusMetrics final : public ServiceMetrics, public store::CallObserver {
 public:
  // `workers` is read at each scrape and must outlive the collectables' last use.
  explicit PrometheusMetrics(const exec::WorkerPool& workers);

  // What a scrape serves: the registry and the worker pool's load, read when scraped.
  std::vector<std::weak_ptr<prometheus::Collectable>> collectables() const;

  void call_started() override;
  void call_answered(grpc::StatusCode code, std::chrono::steady_clock::duration took) override;
  void lua_state_closed(size_t bytes) override;

  void call_ended(std::string_view method, grpc::StatusCode code,
                  std::chrono::steady_clock::duration took) override;

 private:
  static constexpr size_t kCodes = 17;        // OK .. UNAUTHENTICATED
  static constexpr size_t kStoreMethods = 5;  // the four and "other"

  prometheus::Histogram& store_series(std::string_view method, grpc::StatusCode code);

  std::shared_ptr<prometheus::Registry> registry_;
  std::shared_ptr<prometheus::Collectable> worker_load_;
  // One series per code from the start, so that rates exist before the first failure.
  std::array<prometheus::Counter*, kCodes> calls_by_code_{};
  prometheus::Histogram* call_duration_;
  prometheus::Gauge* calls_in_flight_;
  prometheus::Histogram* lua_memory_;
  prometheus::Family<prometheus::Histogram>* store_call_duration_;
  // Made on first use (most method and code pairs never occur), then found without a lock.
  std::array<std::array<std::atomic<prometheus::Histogram*>, kCodes>, kStoreMethods>
      store_series_{};
};

// "OK", "CANCELLED", ... "UNAUTHENTICATED"; "UNKNOWN" for a number outside gRPC's codes.
std::string_view status_code_name(grpc::StatusCode code);

}  // namespace varnok::lambda_server::metrics
