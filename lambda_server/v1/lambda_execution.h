// LambdaExecution: one RunLambda call from the decoded request to its outcome.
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

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lambda_server/v1/run_lambda.h"
#include "varnok/exec/child_processes.h"
#include "varnok/exec/fiber.h"
#include "varnok/exec/wait_scope.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/logging/log.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"
#include "varnok/lua_preload/lua_preload.h"
#include "varnok/store_client/store_client.h"

namespace varnok::lambda_server::v1 {

class LambdaExecution : public std::enable_shared_from_this<LambdaExecution> {
 public:
  // Stages 1 and 2 on the calling thread; the rest follows on the workers.
  static void start(wire::lambda_v1::RunLambdaRequest request, const ServiceEnvironment& env,
                    exec::CancellationPtr cancellation, RunLambdaDone done);

  LambdaExecution(lua::JsonDocument event, std::string lambda_id, const ServiceEnvironment& env,
                  exec::CancellationPtr cancellation, RunLambdaDone done);
  ~LambdaExecution();

 private:
  // Where the call is; guarded by mutex_, since cancellation and wake-ups
  // come from other threads.
  // kRunning: the fiber runs on its worker; kParked: it waits, or its
  // continuation is queued.
  enum class Stage { kFetching, kRunning, kParked, kOver };

  void fetch_lambda();
  void on_lambda_fetched(absl::StatusOr<wire::store_v1::FindLambdaResponse> answer);
  // The fiber's body: stages 3 to 5 up to the response.
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> run_script(const std::string& script);
  absl::Status prepare(const std::string& script);
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> run_handler();
  void continue_fiber();
  void continue_later();
  void on_cancel();
  void repeat_stop_request();
  void watch_for_stuck_worker();
  void finish(absl::StatusOr<wire::lambda_v1::RunLambdaResponse> outcome);

  // A failure of a step: logged, unless the step failed because the call was
  // stopped (finish logs that once), and returned as INTERNAL.
  absl::Status fail(log::Level level, std::string_view record, const absl::Status& status);
  bool stopped();

  lua::JsonDocument event_;
  const std::string lambda_id_;
  const ServiceEnvironment env_;
  const exec::CancellationPtr cancellation_;
  RunLambdaDone done_;
  // What the state's print does; the state points at it.
  const lua_preload::PrintOptions print_options_;
  std::chrono::steady_clock::time_point run_started_;

  std::mutex mutex_;
  Stage stage_ = Stage::kFetching;
  store::OperationHandle fetch_;
  // The cancellation reached a state that ran or was parked.
  bool stopped_ = false;
  // Set while parked: nothing else keeps the execution alive while it waits.
  std::shared_ptr<LambdaExecution> parked_self_;

  // The worker that runs the fiber; it alone may continue it.
  exec::WorkerPool::Pin pin_;
  exec::WaitScope waits_;
  exec::ChildProcesses children_;
  absl::StatusOr<wire::lambda_v1::RunLambdaResponse> outcome_ =
      absl::InternalError("the handler did not run");

  // Destroyed in reverse order: the coroutine is anchored in the state, and
  // the fiber has ended before either goes.
  lua::State state_;
  std::optional<lua::Coroutine> handler_;
  exec::FiberPtr fiber_;
};

}  // namespace varnok::lambda_server::v1
