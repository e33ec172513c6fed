// The RunLambda pipeline entry: what the gRPC front hands every decoded request to.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>

#include "absl/status/statusor.h"
#include "lambda_server/call_limits.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::lambda_server::v1 {

struct CallEnvironment {
  std::shared_ptr<grpc::Channel> store_channel;
  exec::WorkerPool* workers;
  // The caps on each call (none by default).
  CallLimits limits = {};
  // Per call: true once the caller is gone (answered by its deadline, or
  // cancelled), so that a call still waiting for its lambda never runs it.
  // Empty: never abandoned.
  std::function<bool()> abandoned = {};
};

using RunLambdaDone = std::function<void(absl::StatusOr<lambda_v1::RunLambdaResponse>)>;

// Runs one call. Never blocks the calling (gRPC) thread: Lua work happens on `env.workers`.
// `done` runs exactly once, on any thread.
void handle(lambda_v1::RunLambdaRequest request, const CallEnvironment& env, RunLambdaDone done);

}  // namespace varnok::lambda_server::v1
