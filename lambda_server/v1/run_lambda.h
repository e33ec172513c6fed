// The RunLambda pipeline as the gRPC front sees it: what every call shares,
// the call's cancellation, and the entry point that takes a decoded request.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>

#include "absl/status/statusor.h"
#include "lambda_server/call_limits.h"
#include "lambda_server/metrics/service_metrics.h"
#include "varnok/exec/cancellation.h"
#include "varnok/exec/io_watcher.h"
#include "varnok/exec/timer_queue.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/helmish/template_cache.h"
#include "varnok/lua_preload/lambda_states.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::lambda_server::v1 {

// What all calls share; set up once at start-up.
struct ServiceEnvironment {
  std::shared_ptr<grpc::Channel> store_channel;
  exec::WorkerPool* workers;
  // The caps on each call (none by default).
  CallLimits limits = {};
  // LAMBDA_PRINT=1: the scripts' print writes log records naming the lambda.
  bool lambda_print = false;
  // Parsed templates, shared by all calls: a parse depends only on the template text.
  std::shared_ptr<helmish::TemplateCache> templates = std::make_shared<helmish::TemplateCache>();
  // The service's timer thread; the server fills it in.
  exec::TimerQueue* timers = nullptr;
  // The thread that wakes parked calls; the server fills it in.
  exec::IoWatcher* watcher = nullptr;
  // Threads for work that can only block (name lookups); the server fills it in.
  exec::WorkerPool* lookups = nullptr;
  // Null when metrics are off.
  metrics::ServiceMetrics* metrics = nullptr;
  // Where the calls' Lua states come from; by default each is built.
  std::shared_ptr<lua_preload::LambdaStates> states =
      std::make_shared<lua_preload::LambdaStates>(0);
};

using RunLambdaDone = std::function<void(absl::StatusOr<wire::lambda_v1::RunLambdaResponse>)>;

// Runs one call (lambda_execution.h tells its stages). Never blocks the
// calling (gRPC) thread: Lua work happens on `env.workers`. `done` runs exactly
// once, on any thread. Once `cancellation` fires, the call stops costing
// anything: nothing more runs for it, and `done` gets CANCELLED (which the
// reactor, having answered already, drops).
void run_lambda(wire::lambda_v1::RunLambdaRequest request, const ServiceEnvironment& env,
                exec::CancellationPtr cancellation, RunLambdaDone done);

}  // namespace varnok::lambda_server::v1
