// SHUTDOWN_GRACE and the drain it turns on: on the first SIGTERM or SIGINT the service stops
// taking calls, lets those in flight finish for up to the grace, stops the rest as their
// deadline would, and ends serving.
#pragma once

#include <grpcpp/server.h>

#include <chrono>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "lambda_server/service_health.h"
#include "lambda_server/v1/front/lambda_grpc_server_v1.h"
#include "varnok/exec/worker_pool.h"

namespace varnok::lambda_server {

inline constexpr const char* kShutdownGraceVariable = "SHUTDOWN_GRACE";

// How long the answers of calls stopped at the end of the grace, and the scripts they ran,
// may take to end before the process stops waiting for them.
inline constexpr std::chrono::seconds kAfterGrace{5};

// SHUTDOWN_GRACE: unset, no drain (nullopt); else a duration in LAMBDA_TIMEOUT's syntax
// ("0s" drains nothing: calls in flight are stopped at once). A bad value fails with
// INVALID_ARGUMENT naming the variable.
absl::StatusOr<std::optional<std::chrono::milliseconds>> read_shutdown_grace();

// "30s" for whole seconds, else "500ms".
std::string grace_text(std::chrono::milliseconds grace);

// Runs the drain once the first signal has come: readiness fails, the server stops accepting
// connections and new calls (GOAWAY on the open ones), the calls in flight run on for up to
// `grace`, then `service` stops those left. Returns once the server is shut down and the
// workers are idle: true, or false when scripts still run kAfterGrace after the grace (a
// script blocked in a system call that no stop request reaches).
bool drain(grpc::Server& server, v1::LambdaGrpcServerV1& service, ServiceHealth& health,
           const exec::WorkerPool& workers, std::chrono::milliseconds grace);

}  // namespace varnok::lambda_server
