// The Lua part of one RunLambda call: from the fetched script to the response.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lambda_server/v1/run_lambda.h"
#include "varnok/lua/coroutine.h"
#include "varnok/lua/json.h"
#include "varnok/lua/state.h"

namespace varnok::lambda_server::v1 {

// Runs on the worker pool only. The handler runs as a coroutine: when it
// yields the pending marker (a context method waits for the Store), the run
// parks until the state's waker fires and then resumes it on a worker, so no
// thread ever waits for the Store.
class LambdaRun : public std::enable_shared_from_this<LambdaRun> {
 public:
  LambdaRun(lua::JsonDocument event, std::shared_ptr<grpc::Channel> store_channel,
            exec::WorkerPool* workers, RunLambdaDone done, size_t memory_limit = 0);
  ~LambdaRun();

  // Steps from the new state to the first resumption of the handler.
  void start(const std::string& script);

 private:
  absl::Status prepare(const std::string& script);
  void resume(int arguments);
  void finish(absl::StatusOr<lambda_v1::RunLambdaResponse> outcome);
  void wake();
  void park();

  lua::JsonDocument event_;
  std::shared_ptr<grpc::Channel> store_channel_;
  exec::WorkerPool* workers_;
  RunLambdaDone done_;
  size_t memory_limit_;

  // Destroyed in reverse order: the coroutine is anchored in the state.
  lua::State state_;
  std::optional<lua::Coroutine> handler_;

  // Coalesces wake-ups that arrive while the handler runs.
  std::mutex wake_mutex_;
  bool woken_ = false;
  // Set while parked: nothing else keeps the run alive while it waits.
  std::shared_ptr<LambdaRun> parked_self_;
};

}  // namespace varnok::lambda_server::v1
