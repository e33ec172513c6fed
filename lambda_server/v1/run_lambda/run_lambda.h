// The RunLambda pipeline: one call from the decoded request to its outcome, behind one entry
// point, `handle`, and what every call shares.
//
// The stages, in order:
//   1. Parse the event from the request; a malformed event ends the call
//      before anything is fetched.
//   2. Fetch the lambda's script from the Store (FindLambda). The answer
//      arrives on a gRPC thread and is handed to a worker.
//   3. On that worker, start the call's fiber (exec/fiber.h), where all of its
//      Lua code runs: prepare a fresh Lua state (the script environment, restored
//      from its slot's image or built, see lua/state_slots.h; the call's print
//      options; the script and its handler, the event and the context).
//   4. Run the handler as a coroutine on the fiber. Whatever it waits for (the
//      Store, a socket, a sleep, a name lookup, a child process) parks the
//      fiber through the call's WaitScope: no thread waits, and the wake-up
//      continues the fiber on the worker that ran it.
//   5. Turn what the handler returned into the response; then, off the fiber,
//      close the state, end the processes the call left running, and hand the
//      outcome to `done`.
//
// The call's cancellation reaches every stage: a lambda fetched after it fired
// is never run (and the fetch itself is cancelled); a running or parked
// handler is asked to stop (lua/stop.h), its own pcall notwithstanding, and
// every wait it is in or enters ends at once, so the fiber unwinds without
// running more of the script. A worker still inside the call a second after
// the stop (blocked where no wait can park it) is replaced.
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
  // The service's timer thread (the calls' deadlines, repeated stop requests); the server
  // fills it in.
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

// Runs one call through the stages above. Never blocks the calling (gRPC) thread: Lua work
// happens on `env.workers`. `done` runs exactly once, on any thread. Once `cancellation`
// fires, the call stops costing anything: nothing more runs for it, and `done` gets CANCELLED
// (which the reactor, having answered already, drops).
void handle(wire::lambda_v1::RunLambdaRequest request, const ServiceEnvironment& env,
            exec::CancellationPtr cancellation, RunLambdaDone done);

}  // namespace varnok::lambda_server::v1
