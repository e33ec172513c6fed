// The exit statuses of varnok-lambda-call, one per failure class, for scripts that call it.
#pragma once

#include <grpcpp/support/status.h>

namespace varnok::lambda_call {

enum ExitStatus : int {
  kSuccess = 0,
  kOtherFailure = 1,    // any other gRPC status (UNKNOWN, UNIMPLEMENTED, ...)
  kUsage = 2,           // bad command line
  kLocalFile = 3,       // an input file, standard input or the --data-out file failed
  kUnreachable = 4,     // UNAVAILABLE: no service at --server, or the connection broke
  kTimeout = 5,         // DEADLINE_EXCEEDED or CANCELLED: --timeout or the service's timeout
  kRequestRefused = 6,  // INVALID_ARGUMENT, NOT_FOUND, ...: the request or returned event
  kLambdaFailed = 7,    // INTERNAL or RESOURCE_EXHAUSTED: the script failed or ran over a limit
};

ExitStatus exit_status_for(grpc::StatusCode code);

}  // namespace varnok::lambda_call
