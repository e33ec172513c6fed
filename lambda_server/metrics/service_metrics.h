// What a RunLambda call tells the operators' metrics; the service holds none when metrics are off.
#pragma once

#include <grpcpp/support/status_code_enum.h>

#include <chrono>
#include <cstddef>

namespace varnok::lambda_server::metrics {

// Reported from any thread, concurrently; implementations are thread-safe and never block for
// long. Callers hold a pointer that is null when metrics are off, and check it before reading
// a clock or anything else for a report.
class ServiceMetrics {
 public:
  virtual ~ServiceMetrics() = default;

  // A RunLambda call arrived (before its request is decoded).
  virtual void call_started() = 0;
  // It was answered with `code` (the status the caller got), `took` after it arrived. Once
  // per started call.
  virtual void call_answered(grpc::StatusCode code, std::chrono::steady_clock::duration took) = 0;
  // A call's Lua state is about to be closed with `bytes` in use.
  virtual void lua_state_closed(size_t bytes) = 0;
};

}  // namespace varnok::lambda_server::metrics
