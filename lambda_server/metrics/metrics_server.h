// The HTTP endpoint that serves the metrics in Prometheus's text format at /metrics.
#pragma once

#include <cstdint>
#include <memory>

#include "absl/status/statusor.h"
#include "lambda_server/metrics/prometheus_metrics.h"

namespace prometheus {
class Exposer;
}

namespace varnok::lambda_server::metrics {

// Listens on 0.0.0.0 with threads of its own; stops serving when destroyed.
class MetricsServer {
 public:
  // Binds now. A port that cannot be bound fails with UNAVAILABLE naming METRICS_PORT.
  static absl::StatusOr<std::unique_ptr<MetricsServer>> start(uint16_t port,
                                                              const PrometheusMetrics& metrics);
  ~MetricsServer();

  // The port bound: the one asked for, or the system's choice for 0.
  uint16_t port() const { return port_; }

 private:
  MetricsServer(std::unique_ptr<prometheus::Exposer> exposer, uint16_t port);

  std::unique_ptr<prometheus::Exposer> exposer_;
  uint16_t port_;
};

}  // namespace varnok::lambda_server::metrics
