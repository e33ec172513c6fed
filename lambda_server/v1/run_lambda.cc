// `handle`: one RunLambda call, from the decoded request to the response.
#include "lambda_server/v1/run_lambda.h"

#include "lambda_server/v1/lambda_run.h"
#include "lambda_server/v1/parse_event.h"
#include "lambda_server/v1/run_lambda_log.h"
#include "varnok/store_client/store_client.h"

namespace varnok::lambda_server::v1 {
namespace {

// What a call holds while it waits for FindLambda.
struct LambdaLookup {
  lua::JsonDocument event;
  CallEnvironment env;
  RunLambdaDone done;
  std::string lambda_id;
  store::OperationHandle operation;
};

void run_fetched_lambda(std::shared_ptr<LambdaLookup> lookup,
                        absl::StatusOr<store_v1::FindLambdaResponse> answer) {
  if (lookup->env.abandoned && lookup->env.abandoned()) {
    // Nobody waits for the outcome any more: the lambda must not run.
    lookup->done(absl::CancelledError("the call was abandoned while fetching the lambda"));
    return;
  }
  if (!answer.ok()) {
    lookup->done(answer.status());
    return;
  }
  if (!answer->lambda.has_value()) {
    // An answer without a lambda names nothing to run.
    std::string message = "the store answered without a lambda for id '" + lookup->lambda_id + "'";
    log_run_lambda_failure(log::Level::kWarn, "Failed fetching the lambda", message);
    lookup->done(absl::NotFoundError(message));
    return;
  }
  auto run = std::make_shared<LambdaRun>(std::move(lookup->event), lookup->env.store_channel,
                                         lookup->env.workers, std::move(lookup->done),
                                         lookup->env.limits.memory_limit);
  run->start(answer->lambda->script);
}

}  // namespace

void handle(lambda_v1::RunLambdaRequest request, const CallEnvironment& env, RunLambdaDone done) {
  log_run_lambda(log::Level::kTrace, "handle()");
  absl::StatusOr<lua::JsonDocument> event = parse_event(request);
  if (!event.ok()) {
    done(event.status());
    return;
  }

  auto lookup = std::make_shared<LambdaLookup>(
      LambdaLookup{*std::move(event), env, std::move(done), request.lambda_id, {}});
  store::StoreClient client(env.store_channel);
  store_v1::FindLambdaRequest find{std::move(request.lambda_id)};
  // The answer arrives on a gRPC thread; the Lua work goes to a worker.
  lookup->operation = client.find_lambda(
      std::move(find), [lookup](absl::StatusOr<store_v1::FindLambdaResponse> answer) mutable {
        exec::WorkerPool* workers = lookup->env.workers;
        workers->post([lookup = std::move(lookup), answer = std::move(answer)]() mutable {
          run_fetched_lambda(std::move(lookup), std::move(answer));
        });
      });
}

}  // namespace varnok::lambda_server::v1
