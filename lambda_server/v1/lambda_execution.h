// LambdaExecution: one RunLambda call from the decoded request to its outcome.
//
// The stages, in order:
//   1. Parse the event from the request; a malformed event ends the call
//      before anything is fetched.
//   2. Fetch the lambda's script from the Store (FindLambda). The answer
//      arrives on a gRPC thread and is handed to a worker.
//   3. Prepare a fresh Lua state on that worker: the script environment, the
//      script and its handler, the event and the context.
//   4. Run the handler as a coroutine. When it waits for the Store it parks:
//      no thread waits, and the state's waker posts its resumption to a worker.
//   5. Turn what the handler returned into the response and hand it to `done`.
//
// The call's cancellation reaches every stage: a lambda fetched after it fired
// is never run (and the fetch itself is cancelled), a parked handler is never
// resumed (its state is closed on a worker), and a running one is asked to
// stop (lua/stop.h), its own pcall notwithstanding.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lambda_server/v1/run_lambda.h"
#include "varnok/logging/log.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"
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
  enum class Stage { kFetching, kRunning, kParked, kOver };

  void fetch_lambda();
  void on_lambda_fetched(absl::StatusOr<wire::store_v1::FindLambdaResponse> answer);
  absl::Status prepare(const std::string& script);
  void resume(int arguments);
  void park();
  void wake();
  void on_cancel();
  void repeat_stop_request();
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
  std::chrono::steady_clock::time_point run_started_;

  std::mutex mutex_;
  Stage stage_ = Stage::kFetching;
  store::OperationHandle fetch_;
  // Woken while running: poll again as soon as it yields.
  bool woken_ = false;
  // The cancellation reached a state that ran or was parked.
  bool stopped_ = false;
  // Set while parked: nothing else keeps the execution alive while it waits.
  std::shared_ptr<LambdaExecution> parked_self_;

  // Destroyed in reverse order: the coroutine is anchored in the state.
  lua::State state_;
  std::optional<lua::Coroutine> handler_;
};

}  // namespace varnok::lambda_server::v1
