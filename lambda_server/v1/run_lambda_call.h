// One RunLambda call on the server: decode, hand over to the pipeline, answer once.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <functional>
#include <memory>

#include "lambda_server/v1/run_lambda.h"
#include "varnok/exec/timer_queue.h"

namespace varnok::lambda_server::v1 {

// The pipeline entry as the front calls it; `handle` in the service, a
// stand-in in tests.
using RunLambdaHandler =
    std::function<void(lambda_v1::RunLambdaRequest, const CallEnvironment&, RunLambdaDone)>;

// How long before the caller's deadline the call gives up with CANCELLED
// "Timeout expired". At the deadline itself the caller's own deadline timer
// (and the server transport's) would win, and the caller would see
// DEADLINE_EXCEEDED instead; the margin covers the timer thread's wake-up
// delay on a busy machine.
inline constexpr std::chrono::milliseconds kDeadlineMargin{5};

// The call's answer comes from whichever finishes first: the pipeline's
// `done`, the deadline timer, or a cancellation. The state they share outlives
// the reactor, so a late `done` finds the call answered and does nothing.
class RunLambdaCall final : public grpc::ServerUnaryReactor {
 public:
  // Returns the reactor gRPC drives; it deletes itself when the call is over.
  static grpc::ServerUnaryReactor* start(grpc::CallbackServerContext* context,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response,
                                         const RunLambdaHandler& handler,
                                         const CallEnvironment& env, exec::TimerQueue& deadlines);

 private:
  struct Answer;

  explicit RunLambdaCall(grpc::ByteBuffer* response);
  void arm_deadline(std::chrono::system_clock::time_point deadline, exec::TimerQueue& deadlines);

  void OnCancel() override;
  void OnDone() override;

  std::shared_ptr<Answer> answer_;
};

}  // namespace varnok::lambda_server::v1
