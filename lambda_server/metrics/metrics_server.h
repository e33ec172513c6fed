// The service's HTTP listener: the metrics in Prometheus's text format at /metrics, and the
// health endpoints /healthz and /readyz beside them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/status/statusor.h"
#include "lambda_server/metrics/health_checks.h"
#include "lambda_server/metrics/prometheus_metrics.h"

class CivetServer;
class CivetHandler;

namespace varnok::lambda_server::metrics {

// Listens on 0.0.0.0 with threads of its own; stops serving when destroyed. /healthz and
// /readyz answer 200 "ok" or 503 with the failing check's message.
class MetricsServer {
 public:
  // Binds now. A port that cannot be bound fails with UNAVAILABLE naming METRICS_PORT.
  // `metrics` and `health` must outlive the server.
  static absl::StatusOr<std::unique_ptr<MetricsServer>> start(uint16_t port,
                                                              const PrometheusMetrics& metrics,
                                                              const HealthChecks& health);
  ~MetricsServer();

  // The port bound: the one asked for, or the system's choice for 0.
  uint16_t port() const { return port_; }

 private:
  MetricsServer(std::vector<std::unique_ptr<CivetHandler>> handlers, uint16_t port);

  // Declared first, so destroyed after the server that calls them.
  std::vector<std::unique_ptr<CivetHandler>> handlers_;
  std::unique_ptr<CivetServer> server_;
  uint16_t port_;
};

}  // namespace varnok::lambda_server::metrics
