// Noop and the hand-off of RunLambda to the pipeline.
#include "lambda_server/v1/front/lambda_grpc_server_v1.h"

#include <utility>

#include "lambda_server/v1/front/grpc_edge.h"
#include "varnok/grpc_buffers/grpc_buffers.h"
#include "varnok/grpc_buffers/reaction_order.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::lambda_server::v1 {
namespace {

// The calls share the server's timer and watcher threads unless the caller brought its own.
ServiceEnvironment with_service_threads(ServiceEnvironment env, exec::TimerQueue* timers,
                                        exec::IoWatcher* watcher, exec::WorkerPool* lookups) {
  if (env.timers == nullptr) env.timers = timers;
  if (env.watcher == nullptr) env.watcher = watcher;
  if (env.lookups == nullptr) env.lookups = lookups;
  return env;
}

}  // namespace

LambdaGrpcServerV1::LambdaGrpcServerV1(ServiceEnvironment env, RunLambdaHandler pipeline,
                                       std::chrono::milliseconds deadline_margin)
    : calls_{.pipeline = std::move(pipeline),
             .env = with_service_threads(std::move(env), &timers_, &waits_, &lookups_),
             .deadline_margin = deadline_margin,
             .in_flight = {}} {
  // Built before the server starts and read by every call on gRPC's threads; the server's
  // start orders the two, but inside Debian's gRPC, where ThreadSanitizer cannot see it.
  grpc_buffers::publish_to_reactions(this);
}

grpc::ServerUnaryReactor* LambdaGrpcServerV1::Noop(grpc::CallbackServerContext* context,
                                                   const grpc::ByteBuffer* request,
                                                   grpc::ByteBuffer* response) {
  grpc_buffers::adopt_published(this);
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  absl::StatusOr<std::string> bytes = request_message_bytes(request);
  absl::Status decoded = bytes.ok() ? wire::lambda_v1::decode_noop_request(*bytes) : bytes.status();
  if (!decoded.ok()) {
    reactor->Finish(to_grpc_status(decoded));
    return reactor;
  }
  *response = grpc_buffers::to_byte_buffer(wire::lambda_v1::encode_noop_response());
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

grpc::ServerUnaryReactor* LambdaGrpcServerV1::RunLambda(grpc::CallbackServerContext* context,
                                                        const grpc::ByteBuffer* request,
                                                        grpc::ByteBuffer* response) {
  grpc_buffers::adopt_published(this);
  return RunLambdaReactor::start(context, request, response, calls_);
}

}  // namespace varnok::lambda_server::v1
