// LambdaGrpcServerV1: the service object behind varnok.lambda.v1.Lambda.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/server_callback.h>

#include "lambda_server/v1/front/run_lambda_reactor.h"
#include "lambda_server/v1/run_lambda/run_lambda.h"
#include "varnok/exec/timer_queue.h"
#include "varnok/lambda/v1/lambda_service.grpc.pb.h"

namespace varnok::lambda_server::v1 {

// Both methods take raw bytes so that our own decoder answers malformed
// requests with its own status, instead of the generated code's bare
// UNIMPLEMENTED. Paths that name no method never get here: gRPC answers them
// UNIMPLEMENTED with an empty body.
using LambdaRawService = ::varnok::lambda::v1::Lambda::WithRawCallbackMethod_Noop<
    ::varnok::lambda::v1::Lambda::WithRawCallbackMethod_RunLambda<
        ::varnok::lambda::v1::Lambda::Service>>;

class LambdaGrpcServerV1 final : public LambdaRawService {
 public:
  // `pipeline` is where decoded RunLambda requests go: `handle` unless a
  // test puts a stand-in there. A RunLambda call still running
  // `deadline_margin` before its caller's deadline is answered CANCELLED
  // "Timeout expired".
  explicit LambdaGrpcServerV1(ServiceEnvironment env, RunLambdaHandler pipeline = handle,
                              std::chrono::milliseconds deadline_margin = kDeadlineMargin);

  // Answered here, without the Store: it only proves that the service answers.
  grpc::ServerUnaryReactor* Noop(grpc::CallbackServerContext* context,
                                 const grpc::ByteBuffer* request,
                                 grpc::ByteBuffer* response) override;

  grpc::ServerUnaryReactor* RunLambda(grpc::CallbackServerContext* context,
                                      const grpc::ByteBuffer* request,
                                      grpc::ByteBuffer* response) override;

  // Answers every RunLambda call still running as its deadline would, and every one that
  // arrives from now on: the end of a drain's grace.
  void stop_calls_in_flight() { calls_.in_flight.stop_all(); }

 private:
  // The calls' threads, unless the environment brings its own: the timers also answer calls
  // whose caller's deadline is about to pass.
  exec::TimerQueue timers_;
  exec::IoWatcher waits_;
  // Name lookups block in the C library; a few at a time is what a service needs.
  exec::WorkerPool lookups_{4};
  RunLambdaCalls calls_;
};

}  // namespace varnok::lambda_server::v1
