// The RunLambda reactor and the once-only answer shared with the pipeline.
#include "lambda_server/v1/front/run_lambda_reactor.h"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>

#include "lambda_server/v1/front/grpc_edge.h"
#include "varnok/grpc_buffers/grpc_buffers.h"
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
  // What the caller was answered and when, for the one report in OnDone.
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::chrono::steady_clock::time_point answered_at;
  // Valid until answered: gRPC keeps both alive until Finish has been called.
  RunLambdaReactor* call;
  grpc::ByteBuffer* response;
  // The deadline timer, once armed; cancelled when the call is answered
  // otherwise, so that long deadlines do not pile up in the queue.
  exec::TimerQueue* deadlines = nullptr;
  exec::TimerQueue::TimerId deadline_timer = 0;
  // Fired when the caller is gone; the pipeline observes it.
  const exec::CancellationPtr cancellation = std::make_shared<exec::Cancellation>();

  // Only the first claim wins: it records the answer's code and time, and
  // everyone else must leave the call alone.
  bool claim(grpc::StatusCode answer_code) {
    exec::TimerQueue* timers;
    exec::TimerQueue::TimerId timer;
    {
      std::lock_guard lock(mutex);
      if (answered) return false;
      answered = true;
      code = answer_code;
      answered_at = std::chrono::steady_clock::now();
      timers = deadlines;
      timer = deadline_timer;
    }
    if (timers != nullptr) timers->cancel(timer);
    return true;
  }

  // Answers a failure `status` unless the call is answered already.
  void answer(const grpc::Status& status) {
    if (claim(status.error_code())) send(status);
  }

  // Answers `message` unless the call is answered already; encoded only when it is sent.
  void answer(const wire::lambda_v1::RunLambdaResponse& message) {
    if (!claim(grpc::StatusCode::OK)) return;
    *response = grpc_buffers::to_byte_buffer(wire::lambda_v1::encode_run_lambda_response(message));
    send(grpc::Status::OK);
  }

  // The caller is gone (its deadline passed, a drain's grace is over, or it
  // hung up): answer `status` if nothing else did, and stop the pipeline's
  // work either way.
  void give_up(const grpc::Status& status) {
    const bool answering = claim(status.error_code());
    // Before the answer goes out: whoever sees the answer may count on the
    // pipeline having been told.
    cancellation->cancel();
    if (answering) send(status);
  }

  // Only for the claim's winner.
  void send(const grpc::Status& status) {
    publish_to_reactions(call);
    call->Finish(status);
  }
};

RunLambdaReactor::RunLambdaReactor(grpc::CallbackServerContext* context, grpc::ByteBuffer* response)
    : context_(context), answer_(std::make_shared<Answer>()) {
  answer_->call = this;
  answer_->response = response;
}

grpc::ServerUnaryReactor* RunLambdaReactor::start(grpc::CallbackServerContext* context,
                                                  const grpc::ByteBuffer* request,
                                                  grpc::ByteBuffer* response,
                                                  RunLambdaCalls& calls) {
  auto* call = new RunLambdaReactor(context, response);
  call->begin(request, calls);
  // gRPC runs OnCancel and OnDone on its own threads once it has the reactor.
  publish_to_reactions(call);
  return call;
}

void RunLambdaReactor::begin(const grpc::ByteBuffer* request, RunLambdaCalls& calls) {
  const ServiceEnvironment& env = calls.env;
  metrics_ = env.metrics;
  if (metrics_ != nullptr) {
    arrived_ = std::chrono::steady_clock::now();
    metrics_->call_started();
  }
  absl::StatusOr<std::string> bytes = request_message_bytes(request);
  if (!bytes.ok()) {
    answer_->answer(to_grpc_status(bytes.status()));
    return;
  }
  request_arrived_ = true;
  absl::StatusOr<wire::lambda_v1::RunLambdaRequest> decoded =
      wire::lambda_v1::decode_run_lambda_request(*bytes);
  if (!decoded.ok()) {
    answer_->answer(to_grpc_status(decoded.status()));
    return;
  }
  arm_deadline(call_deadline(context_->deadline(), env.limits.timeout), *env.timers,
               calls.deadline_margin);
  listed_in_ = &calls.in_flight;
  listed_as_ = calls.in_flight.add([weak = std::weak_ptr<Answer>(answer_)] {
    if (std::shared_ptr<Answer> answer = weak.lock()) answer->give_up(timeout_status());
  });
  calls.pipeline(std::move(*decoded), env, answer_->cancellation,
                 [answer = answer_](absl::StatusOr<wire::lambda_v1::RunLambdaResponse> result) {
                   if (!result.ok()) {
                     answer->answer(to_grpc_status(result.status()));
                     return;
                   }
                   answer->answer(*result);
                 });
}

void RunLambdaReactor::arm_deadline(std::chrono::system_clock::time_point deadline,
                                    exec::TimerQueue& timers, std::chrono::milliseconds margin) {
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
  answer_->deadline_timer = timers.schedule(due, [weak = std::weak_ptr<Answer>(answer_)] {
    if (std::shared_ptr<Answer> answer = weak.lock()) {
      answer->give_up(timeout_status());
    }
  });
  answer_->deadlines = &timers;
}

void RunLambdaReactor::OnCancel() {
  grpc_buffers::Reaction reaction(this);
  // Held here: run inline, the Finish inside may end the call and delete the reactor.
  std::shared_ptr<Answer> answer = answer_;
  answer->give_up(grpc::Status::CANCELLED);
}

void RunLambdaReactor::OnDone() {
  adopt_published(this);
  if (listed_in_ != nullptr) listed_in_->remove(listed_as_);
  if (metrics_ != nullptr) {
    grpc::StatusCode code;
    std::chrono::steady_clock::time_point answered_at;
    {
      std::lock_guard lock(answer_->mutex);
      code = answer_->code;
      answered_at = answer_->answered_at;
    }
    // A caller that hung up before its request arrived is gone, not wrong; gRPC tells that
    // for certain only once the call is done.
    if (!request_arrived_ && context_->IsCancelled()) code = grpc::StatusCode::CANCELLED;
    metrics_->call_answered(code, answered_at - arrived_);
  }
  delete this;
}

}  // namespace varnok::lambda_server::v1
