// What the metrics listener answers at /healthz and /readyz, decided at each request.
#pragma once

#include "absl/status/status.h"

namespace varnok::lambda_server::metrics {

// OK, or a failure whose message says why (it becomes the answer's body). Called on the
// listener's threads: implementations must be thread-safe and must not block.
class HealthChecks {
 public:
  virtual ~HealthChecks() = default;
  // Whether the process still serves calls: a failure asks for a restart.
  virtual absl::Status liveness() const = 0;
  // Whether new calls are welcome: a failure asks for calls to go elsewhere.
  virtual absl::Status readiness() const = 0;
};

}  // namespace varnok::lambda_server::metrics
