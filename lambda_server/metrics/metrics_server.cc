// The pull exposer, with its bind failure turned into a status.
#include "lambda_server/metrics/metrics_server.h"

#include <prometheus/exposer.h>

#include <exception>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server::metrics {
namespace {

// Scrapes are rare and small; one thread answers them.
constexpr size_t kServerThreads = 1;

}  // namespace

absl::StatusOr<std::unique_ptr<MetricsServer>> MetricsServer::start(
    uint16_t port, const PrometheusMetrics& metrics) {
  std::string address = absl::StrCat("0.0.0.0:", port);
  std::unique_ptr<prometheus::Exposer> exposer;
  // The exposer reports a failed bind by throwing; nothing else of it may throw here.
  try {
    exposer = std::make_unique<prometheus::Exposer>(address, kServerThreads);
  } catch (const std::exception& error) {
    return absl::UnavailableError(
        absl::StrCat("METRICS_PORT: cannot serve metrics on ", address, ": ", error.what()));
  }
  std::vector<int> bound = exposer->GetListeningPorts();
  if (bound.empty()) {
    return absl::UnavailableError(
        absl::StrCat("METRICS_PORT: cannot serve metrics on ", address, ": not listening"));
  }
  for (const std::weak_ptr<prometheus::Collectable>& collectable : metrics.collectables()) {
    exposer->RegisterCollectable(collectable);
  }
  auto bound_port = static_cast<uint16_t>(bound.front());
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(exposer), bound_port));
}

MetricsServer::MetricsServer(std::unique_ptr<prometheus::Exposer> exposer, uint16_t port)
    : exposer_(std::move(exposer)), port_(port) {}

MetricsServer::~MetricsServer() = default;

}  // namespace varnok::lambda_server::metrics
