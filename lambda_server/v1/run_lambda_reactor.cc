// The RunLambda reactor and the once-only answer shared with the pipeline.
#include "lambda_server/v1/run_lambda_reactor.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "lambda_server/v1/grpc_edge.h"
#include "varnok/grpc_buffers/reaction_order.h"

namespace varnok::lambda_server::v1 {

using grpc_buffers::adopt_published;
using grpc_buffers::publish_to_reactions;

grpc::Status timeout_status() {
  return grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired");
}

struct RunLambdaReactor::Answer {
  std::mutex mutex;
  bool answered = false;
  // Valid until answered: gRPC keeps both alive until Finish has been called.
  RunLambdaReactor* call;
  grpc::ByteBuffer* response;
  // The deadline timer, once armed; cancelled when the call is answered
  // otherwise, so that long deadlines do not pile up in the queue.
  exec::TimerQueue* deadlines = nullptr;
  exec::TimerQueue::TimerId deadline_timer = 0;
  // Fired when the caller is gone; the pipeline observes it.
  const exec::CancellationPtr cancellation = std::make_shared<exec::Cancellation>();
  // Told of the call's arrival and of the answer the caller got; may be null.
  metrics::ServiceMetrics* metrics = nullptr;
  std::chrono::steady_clock::time_point arrived;

  // Only the first claim wins; everyone else must leave the call alone.
  bool claim() {
    exec::TimerQueue* timers;
    exec::TimerQueue::TimerId timer;
    {
      std::lock_guard lock(mutex);
      if (answered) return false;
      answered = true;
      timers = deadlines;
      timer = deadline_timer;
    }
    if (timers != nullptr) timers->cancel(timer);
    return true;
  }

  // The caller is gone (its deadline passed, or it hung up): answer `status`
  // if nothing else did, and stop the pipeline's work either way.
  void give_up(const grpc::Status& status) {
    const bool answering = claim();
    // Before the answer goes out: whoever sees the answer may count on the
    // pipeline having been told.
    cancellation->cancel();
    if (answering) send(status);
  }

  void finish(const grpc::Status& status) {
    if (claim()) send(status);
  }

  // Only for the claim's winner.
  void send(const grpc::Status& status) {
    if (metrics) count(status.error_code());
    deliver(status);
  }

  // Answers a call whose answer is counted later, by count().
  void send_uncounted(const grpc::Status& status) {
    if (claim()) deliver(status);
  }

  void deliver(const grpc::Status& status) {
    publish_to_reactions(call);
    call->Finish(status);
  }

  void count(grpc::StatusCode code) {
    metrics->call_answered(code, std::chrono::steady_clock::now() - arrived);
  }

  void finish(absl::StatusOr<wire::lambda_v1::RunLambdaResponse> result) {
    if (!claim()) return;
    if (!result.ok()) {
      send(to_grpc_status(result.status()));
      return;
    }
    *response = response_buffer(wire::lambda_v1::encode_run_lambda_response(*result));
    send(grpc::Status::OK);
  }
};

RunLambdaReactor::RunLambdaReactor(grpc::ByteBuffer* response)
    : answer_(std::make_shared<Answer>()) {
  answer_->call = this;
  answer_->response = response;
}

grpc::ServerUnaryReactor* RunLambdaReactor::start(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
    grpc::ByteBuffer* response, const RunLambdaHandler& handler, const ServiceEnvironment& env,
    exec::TimerQueue& deadlines, std::chrono::milliseconds deadline_margin, CallsInFlight& calls) {
  auto* call = new RunLambdaReactor(response);
  call->begin(context, request, handler, env, deadlines, deadline_margin, calls);
  // gRPC runs OnCancel and OnDone on its own threads once it has the reactor.
  publish_to_reactions(call);
  return call;
}

void RunLambdaReactor::begin(grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
                             const RunLambdaHandler& handler, const ServiceEnvironment& env,
                             exec::TimerQueue& deadlines, std::chrono::milliseconds deadline_margin,
                             CallsInFlight& calls) {
  answer_->metrics = env.metrics;
  if (env.metrics) {
    answer_->arrived = std::chrono::steady_clock::now();
    env.metrics->call_started();
  }
  absl::StatusOr<std::string> bytes = request_message_bytes(request);
  if (!bytes.ok()) {
    // The caller may have hung up before its message arrived: then it is gone, not wrong,
    // which gRPC tells for certain only once the call is done.
    request_missing_context_ = context;
    answer_->send_uncounted(to_grpc_status(bytes.status()));
    return;
  }
  absl::StatusOr<wire::lambda_v1::RunLambdaRequest> decoded =
      wire::lambda_v1::decode_run_lambda_request(*bytes);
  if (!decoded.ok()) {
    answer_->finish(to_grpc_status(decoded.status()));
    return;
  }
  arm_deadline(call_deadline(context->deadline(), env.limits.timeout), deadlines, deadline_margin);
  calls_ = &calls;
  listed_as_ = calls.add([weak = std::weak_ptr<Answer>(answer_)] {
    if (std::shared_ptr<Answer> answer = weak.lock()) answer->give_up(timeout_status());
  });
  handler(std::move(*decoded), env, answer_->cancellation,
          [answer = answer_](absl::StatusOr<wire::lambda_v1::RunLambdaResponse> result) {
            answer->finish(std::move(result));
          });
}

void RunLambdaReactor::arm_deadline(std::chrono::system_clock::time_point deadline,
                                    exec::TimerQueue& deadlines, std::chrono::milliseconds margin) {
  if (deadline == std::chrono::system_clock::time_point::max()) return;
  // gRPC states the deadline on the system clock; the timer runs on the
  // steady one.
  exec::TimerQueue::Clock::time_point due =
      exec::TimerQueue::Clock::now() +
      std::chrono::duration_cast<exec::TimerQueue::Clock::duration>(
          deadline - std::chrono::system_clock::now() - margin);
  // Under the answer's lock, so that an answer racing the arming sees the
  // timer it has to cancel.
  std::lock_guard lock(answer_->mutex);
  if (answer_->answered) return;
  // A weak reference: a pending timer must not keep the answer alive.
  answer_->deadline_timer = deadlines.schedule(due, [weak = std::weak_ptr<Answer>(answer_)] {
    if (std::shared_ptr<Answer> answer = weak.lock()) {
      answer->give_up(timeout_status());
    }
  });
  answer_->deadlines = &deadlines;
}

void RunLambdaReactor::OnCancel() {
  grpc_buffers::Reaction reaction(this);
  // Held here: run inline, the Finish inside may end the call and delete the reactor.
  std::shared_ptr<Answer> answer = answer_;
  answer->give_up(grpc::Status::CANCELLED);
}

void RunLambdaReactor::OnDone() {
  adopt_published(this);
  if (calls_ != nullptr) calls_->remove(listed_as_);
  if (request_missing_context_ != nullptr && answer_->metrics != nullptr) {
    answer_->count(request_missing_context_->IsCancelled() ? grpc::StatusCode::CANCELLED
                                                           : grpc::StatusCode::INTERNAL);
  }
  delete this;
}

}  // namespace varnok::lambda_server::v1
