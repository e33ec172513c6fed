// The gRPC side of one RunLambda call: decode, hand over to the pipeline,
// answer once, and fire the call's cancellation when the caller is gone.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <functional>
#include <memory>

#include "lambda_server/v1/front/calls_in_flight.h"
#include "lambda_server/v1/run_lambda/run_lambda.h"
#include "varnok/exec/timer_queue.h"

namespace varnok::lambda_server::v1 {

// The pipeline entry as the front calls it; `handle` in the service, a
// stand-in in tests.
using RunLambdaHandler =
    std::function<void(wire::lambda_v1::RunLambdaRequest, const ServiceEnvironment&,
                       exec::CancellationPtr, RunLambdaDone)>;

// How long before the caller's deadline the call gives up with CANCELLED
// "Timeout expired". gRPC clients enforce their deadline themselves: an answer
// sent at the deadline arrives after the caller has already settled on
// DEADLINE_EXCEEDED. The margin covers the way back to the caller and the
// timer's wake-up on a busy machine.
inline constexpr std::chrono::milliseconds kDeadlineMargin{10};

// What a caller gets when its call runs out of time: at the deadline, and when a drain's grace
// is over.
grpc::Status timeout_status();

// What the service's RunLambda calls share; the service owns it for as long as it serves.
struct RunLambdaCalls {
  // Where decoded requests go.
  const RunLambdaHandler pipeline;
  // Its `timers` also run the calls' deadlines.
  const ServiceEnvironment env;
  const std::chrono::milliseconds deadline_margin;
  // Every call the pipeline has, so that a drain can stop it as its deadline would.
  CallsInFlight in_flight;
};

// The call's answer comes from whichever finishes first: the pipeline's
// `done`, the deadline timer, a drain, or a cancellation. The state they share outlives
// the reactor, so a late `done` finds the call answered and does nothing. The
// deadline and the caller's cancellation also fire the call's cancellation,
// so that the pipeline stops working for nobody. A call handed to the pipeline
// is listed in `calls.in_flight` until it is done. The answer is counted once, when the call
// is done. This is the only piece of the call that talks to grpc++.
class RunLambdaReactor final : public grpc::ServerUnaryReactor {
 public:
  // Returns the reactor gRPC drives; it deletes itself when the call is over.
  static grpc::ServerUnaryReactor* start(grpc::CallbackServerContext* context,
                                         const grpc::ByteBuffer* request,
                                         grpc::ByteBuffer* response, RunLambdaCalls& calls);

 private:
  struct Answer;

  RunLambdaReactor(grpc::CallbackServerContext* context, grpc::ByteBuffer* response);
  // Decodes the request and hands it to the pipeline, or answers at once.
  void begin(const grpc::ByteBuffer* request, RunLambdaCalls& calls);
  void arm_deadline(std::chrono::system_clock::time_point deadline, exec::TimerQueue& timers,
                    std::chrono::milliseconds margin);

  void OnCancel() override;
  void OnDone() override;
  // Both reactions are short and never block (a claim, the cancellation's
  // callbacks, a Finish, a deletion), so gRPC may run them on the thread where
  // the call's last operation completes instead of handing each to its
  // executor thread: that hand-off cost every call a wake-up of another thread.
  // (grpc++ 1.51 marks this override as meant for its own reactors; the
  // unary default reactor, which the I/O floor uses, is one.)
  bool InternalInlineable() override { return true; }

  // Valid until OnDone: gRPC keeps it alive until then.
  grpc::CallbackServerContext* const context_;
  std::shared_ptr<Answer> answer_;
  // Told of the call's arrival and, in OnDone, of its answer; null when metrics are off.
  metrics::ServiceMetrics* metrics_ = nullptr;
  std::chrono::steady_clock::time_point arrived_;
  bool request_arrived_ = false;
  // Where the call is listed while the pipeline has it; null until then.
  CallsInFlight* listed_in_ = nullptr;
  CallsInFlight::Id listed_as_ = 0;
};

}  // namespace varnok::lambda_server::v1
