// Failure classes of gRPC status codes for varnok-lambda-call's exit status.
#include "exit_status.h"

namespace varnok::lambda_call {

// Sorts gRPC status codes into the few exit statuses a calling script can branch on.
ExitStatus exit_status_for(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return kSuccess;
    case grpc::StatusCode::UNAVAILABLE:
      return kUnreachable;
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    // A cancelled call counts as a timeout too, so a script need not tell which side gave up.
    case grpc::StatusCode::CANCELLED:
      return kTimeout;
    case grpc::StatusCode::INVALID_ARGUMENT:
    case grpc::StatusCode::NOT_FOUND:
    case grpc::StatusCode::FAILED_PRECONDITION:
    case grpc::StatusCode::OUT_OF_RANGE:
    case grpc::StatusCode::PERMISSION_DENIED:
    case grpc::StatusCode::UNAUTHENTICATED:
      return kRequestRefused;
    case grpc::StatusCode::INTERNAL:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return kLambdaFailed;
    // Also catches numbers outside the enum, so each code gets a status.
    default:
      return kOtherFailure;
  }
}

}  // namespace varnok::lambda_call
