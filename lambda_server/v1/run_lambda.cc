// Stand-in for the RunLambda pipeline until it exists: every call is refused.
#include "lambda_server/v1/run_lambda.h"

#include <utility>

namespace varnok::lambda_server::v1 {

void handle(lambda_v1::RunLambdaRequest /*request*/, const CallEnvironment& /*env*/,
            RunLambdaDone done) {
  done(absl::UnimplementedError("RunLambda is not available yet"));
}

}  // namespace varnok::lambda_server::v1
