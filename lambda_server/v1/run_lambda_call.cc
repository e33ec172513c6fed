// The RunLambda reactor and the once-only answer shared with the pipeline.
#include "lambda_server/v1/run_lambda_call.h"

#include <mutex>
#include <utility>

#include "lambda_server/v1/grpc_edge.h"

namespace varnok::lambda_server::v1 {

struct RunLambdaCall::Answer {
  std::mutex mutex;
  bool answered = false;
  // Valid until answered: gRPC keeps both alive until Finish has been called.
  RunLambdaCall* call;
  grpc::ByteBuffer* response;
  // The deadline timer, once armed; cancelled when the call is answered
  // otherwise, so that long deadlines do not pile up in the queue.
  exec::TimerQueue* deadlines = nullptr;
  exec::TimerQueue::TimerId deadline_timer = 0;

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

  void finish(const grpc::Status& status) {
    if (claim()) call->Finish(status);
  }

  void finish(absl::StatusOr<lambda_v1::RunLambdaResponse> result) {
    if (!claim()) return;
    if (!result.ok()) {
      call->Finish(to_grpc_status(result.status()));
      return;
    }
    *response = response_buffer(lambda_v1::encode_run_lambda_response(*result));
    call->Finish(grpc::Status::OK);
  }
};

RunLambdaCall::RunLambdaCall(grpc::ByteBuffer* response) : answer_(std::make_shared<Answer>()) {
  answer_->call = this;
  answer_->response = response;
}

grpc::ServerUnaryReactor* RunLambdaCall::start(
    grpc::CallbackServerContext* context, const grpc::ByteBuffer* request,
    grpc::ByteBuffer* response, const RunLambdaHandler& handler, const CallEnvironment& env,
    exec::TimerQueue& deadlines, std::chrono::milliseconds deadline_margin) {
  auto* call = new RunLambdaCall(response);
  absl::StatusOr<std::string> bytes = request_message_bytes(request);
  if (!bytes.ok()) {
    call->answer_->finish(to_grpc_status(bytes.status()));
    return call;
  }
  absl::StatusOr<lambda_v1::RunLambdaRequest> decoded =
      lambda_v1::decode_run_lambda_request(*bytes);
  if (!decoded.ok()) {
    call->answer_->finish(to_grpc_status(decoded.status()));
    return call;
  }
  call->arm_deadline(call_deadline(context->deadline(), env.limits.timeout), deadlines,
                     deadline_margin);
  CallEnvironment call_env = env;
  call_env.abandoned = [weak = std::weak_ptr<Answer>(call->answer_)] {
    std::shared_ptr<Answer> answer = weak.lock();
    if (!answer) return true;
    std::lock_guard lock(answer->mutex);
    return answer->answered;
  };
  handler(std::move(*decoded), call_env,
          [answer = call->answer_](absl::StatusOr<lambda_v1::RunLambdaResponse> result) {
            answer->finish(std::move(result));
          });
  return call;
}

void RunLambdaCall::arm_deadline(std::chrono::system_clock::time_point deadline,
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
      answer->finish(grpc::Status(grpc::StatusCode::CANCELLED, "Timeout expired"));
    }
  });
  answer_->deadlines = &deadlines;
}

void RunLambdaCall::OnCancel() { answer_->finish(grpc::Status::CANCELLED); }

void RunLambdaCall::OnDone() { delete this; }

}  // namespace varnok::lambda_server::v1
