// The gRPC front in process: what reaches the pipeline, what the caller gets
// back, the transport limits, and calls whose answer comes late or never.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lambda_server/grpc_server.h"
#include "lambda_server/v1/front/lambda_grpc_server_v1.h"
#include "raw_call.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/testing/build_kind.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::lambda_server::v1 {
namespace {

using ::testing::IsEmpty;
using testing::kNoopPath;
using testing::kRunLambdaPath;
using testing::raw_call;
using testing::raw_unary;
using testing::RawCallOptions;
using testing::RawReply;
using ::testing::StartsWith;
using wire::lambda_v1::RunLambdaRequest;
using wire::lambda_v1::RunLambdaResponse;

constexpr size_t kLimit = 4 * 1024 * 1024;
// Wide enough that the CANCELLED answer beats the client's own deadline timer
// even on a loaded machine; the binary's tests use the real margin.
constexpr std::chrono::milliseconds kMargin{100};

RunLambdaResponse response(std::optional<std::string> event_json,
                           std::optional<std::string> event_data = std::nullopt) {
  RunLambdaResponse result;
  result.event_json = std::move(event_json);
  result.event_data = std::move(event_data);
  return result;
}

RawCallOptions with_timeout(std::chrono::milliseconds timeout) {
  RawCallOptions options;
  options.timeout = timeout;
  return options;
}

// Stands in for the pipeline: records every request and either answers at
// once with `answer` or keeps `done` until the test lets go of it.
class StandInPipeline {
 public:
  void handle(RunLambdaRequest request, exec::CancellationPtr cancellation, RunLambdaDone done) {
    std::unique_lock lock(mutex_);
    requests_.push_back(std::move(request));
    cancellations_.push_back(std::move(cancellation));
    arrived_.notify_all();
    if (hold_) {
      held_.push_back(std::move(done));
      return;
    }
    absl::StatusOr<RunLambdaResponse> answer = answer_;
    lock.unlock();
    done(std::move(answer));
  }

  // Later calls are answered at once with `answer`.
  void answer_with(absl::StatusOr<RunLambdaResponse> answer) {
    std::lock_guard lock(mutex_);
    hold_ = false;
    answer_ = std::move(answer);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  // Answers every held call now, from another thread as a worker would.
  void release_held(absl::StatusOr<RunLambdaResponse> answer) {
    std::vector<RunLambdaDone> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    std::thread late([&] {
      for (RunLambdaDone& done : held) done(answer);
    });
    late.join();
  }
  bool wait_for_requests(size_t count) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, std::chrono::seconds(10),
                             [&] { return requests_.size() >= count; });
  }
  std::vector<RunLambdaRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<exec::CancellationPtr> cancellations() {
    std::lock_guard lock(mutex_);
    return cancellations_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RunLambdaRequest> requests_;
  std::vector<exec::CancellationPtr> cancellations_;
  std::vector<RunLambdaDone> held_;
  absl::StatusOr<RunLambdaResponse> answer_ = RunLambdaResponse{};
  bool hold_ = false;
};

class LambdaFrontTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::Service* const services[] = {&service_};
    absl::StatusOr<RunningServer> server = start_grpc_server(0, services);
    ASSERT_TRUE(server.ok()) << server.status();
    server_ = std::move(*server);
    channel_ = testing::local_channel(server_.port);
  }
  void TearDown() override {
    if (server_.server) server_.server->Shutdown(std::chrono::system_clock::now());
  }

  exec::WorkerPool workers_{1};
  StandInPipeline pipeline_;
  LambdaGrpcServerV1 service_{ServiceEnvironment{.store_channel = nullptr, .workers = &workers_},
                              [this](RunLambdaRequest request, const ServiceEnvironment& env,
                                     exec::CancellationPtr cancellation, RunLambdaDone done) {
                                EXPECT_EQ(env.workers, &workers_);
                                pipeline_.handle(std::move(request), std::move(cancellation),
                                                 std::move(done));
                              },
                              kMargin};
  RunningServer server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(LambdaFrontTest, DecodedRequestReachesThePipelineAndItsResponseIsEncoded) {
  pipeline_.answer_with(response(""));
  RunLambdaRequest request{.lambda_id = "hello", .event_json = "", .event_data = std::nullopt};
  RawReply reply =
      raw_unary(channel_, kRunLambdaPath, wire::lambda_v1::encode_run_lambda_request(request));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{std::string("\x0a\x00", 2)});
  ASSERT_EQ(pipeline_.requests().size(), 1u);
  EXPECT_EQ(pipeline_.requests()[0], request);
}

TEST_F(LambdaFrontTest, EmptyRequestBodyIsAnEmptyRequest) {
  RawReply reply = raw_unary(channel_, kRunLambdaPath, "");
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  // A response without any field is a present, empty message.
  EXPECT_EQ(reply.messages, std::vector<std::string>{""});
  ASSERT_EQ(pipeline_.requests().size(), 1u);
  EXPECT_EQ(pipeline_.requests()[0], RunLambdaRequest{});
}

TEST_F(LambdaFrontTest, PipelineStatusReachesTheCallerUnchanged) {
  for (const absl::Status& status :
       {absl::NotFoundError("lambda 'x' not found"), absl::InvalidArgumentError("bad event"),
        absl::InternalError("handler failed:\n  traceback"), absl::UnknownError("")}) {
    pipeline_.answer_with(status);
    RawReply reply = raw_unary(channel_, kRunLambdaPath, "");
    EXPECT_EQ(static_cast<int>(reply.status.error_code()), static_cast<int>(status.code()));
    EXPECT_EQ(reply.status.error_message(), status.message());
    EXPECT_THAT(reply.messages, IsEmpty());
  }
}

TEST_F(LambdaFrontTest, UndecodableRequestIsRefusedBeforeThePipeline) {
  // lambda_id (field 1) holding a byte that is never UTF-8.
  RawReply reply = raw_unary(channel_, kRunLambdaPath, std::string("\x0a\x02\xc3\x28", 4));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(reply.status.error_message(),
            "failed to decode Protobuf message: RunLambdaRequest.lambda_id: invalid string value: "
            "data is not UTF-8 encoded");

  RawReply truncated = raw_unary(channel_, kRunLambdaPath, std::string("\x12\x05xy", 4));
  EXPECT_EQ(truncated.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_THAT(truncated.status.error_message(), StartsWith("failed to decode Protobuf message: "));
  EXPECT_THAT(pipeline_.requests(), IsEmpty());
}

TEST_F(LambdaFrontTest, CallWithoutRequestMessageIsRefused) {
  for (const char* path : {kNoopPath, kRunLambdaPath}) {
    RawReply reply = raw_call(channel_, path, {});
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INTERNAL) << path;
    EXPECT_EQ(reply.status.error_message(), "Missing request message.") << path;
  }
  EXPECT_THAT(pipeline_.requests(), IsEmpty());
}

// A request whose encoding is exactly `size` bytes: lambda_id plus padding in
// event_data.
std::string request_of_size(size_t size) {
  std::string data(size - 10, 'x');
  std::string bytes = wire::lambda_v1::encode_run_lambda_request(
      RunLambdaRequest{.lambda_id = "big", .event_json = std::nullopt, .event_data = data});
  // Pad to the exact size; the length prefix keeps its width at this size.
  data.resize(data.size() + size - bytes.size(), 'x');
  bytes = wire::lambda_v1::encode_run_lambda_request(
      RunLambdaRequest{.lambda_id = "big", .event_json = std::nullopt, .event_data = data});
  EXPECT_EQ(bytes.size(), size);
  return bytes;
}

TEST_F(LambdaFrontTest, RequestsUpToFourMebibytesPassTheSizeCheck) {
  RawReply at_limit = raw_unary(channel_, kRunLambdaPath, request_of_size(kLimit));
  EXPECT_TRUE(at_limit.status.ok()) << at_limit.status.error_message();
  ASSERT_EQ(pipeline_.requests().size(), 1u);
  EXPECT_EQ(pipeline_.requests()[0].lambda_id, "big");

  RawReply above = raw_unary(channel_, kRunLambdaPath, request_of_size(kLimit + 1));
  EXPECT_EQ(above.status.error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(above.status.error_message(),
            "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 "
            "bytes");
  EXPECT_EQ(pipeline_.requests().size(), 1u);
}

TEST_F(LambdaFrontTest, CompressedRequestsAreRefused) {
  for (const char* path : {kNoopPath, kRunLambdaPath}) {
    RawCallOptions gzip;
    gzip.gzip = true;
    RawReply reply = raw_unary(channel_, path, "", gzip);
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
  }
  EXPECT_THAT(pipeline_.requests(), IsEmpty());
}

TEST_F(LambdaFrontTest, ElapsedDeadlineIsAnsweredTimeoutExpiredAndTheLateAnswerIsDropped) {
  // The caller enforces its own deadline too, so on a starved machine its
  // DEADLINE_EXCEEDED can win the race; one of a few attempts must see ours. A sanitizer
  // build, several times slower, may lose them all; there the rest still holds.
  RawReply reply;
  for (int attempt = 0; attempt < 3; ++attempt) {
    pipeline_.hold();
    reply = raw_unary(channel_, kRunLambdaPath, "", with_timeout(std::chrono::milliseconds(300)));
    // The pipeline finishes after the call was answered: nothing happens.
    pipeline_.release_held(response("{}"));
    if (reply.status.error_code() == grpc::StatusCode::CANCELLED) break;
  }
  if (!varnok::testing::kSanitizedBuild ||
      reply.status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
    EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(reply.status.error_message(), "Timeout expired");
  }
  EXPECT_GE(reply.elapsed, std::chrono::milliseconds(290) - kMargin);
  // The pipeline learns that nobody waits for it any more.
  EXPECT_TRUE(pipeline_.cancellations().back()->cancelled());

  pipeline_.answer_with(response("{}"));
  RawReply next = raw_unary(channel_, kRunLambdaPath, "");
  EXPECT_TRUE(next.status.ok()) << next.status.error_message();
}

TEST_F(LambdaFrontTest, AnswerAfterTheCallerCancelledIsDropped) {
  pipeline_.hold();
  RawCallOptions cancel;
  cancel.cancel_after_sending = true;
  RawReply reply = raw_unary(channel_, kRunLambdaPath, "", cancel);
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::CANCELLED);
  // The request may still be on its way when the client gives up; once it
  // arrives, its late answer must be harmless.
  if (pipeline_.wait_for_requests(1)) {
    // gRPC reports the hang-up to the reactor on its own threads.
    exec::CancellationPtr cancellation = pipeline_.cancellations()[0];
    for (int i = 0; i < 1000 && !cancellation->cancelled(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(cancellation->cancelled());
    pipeline_.release_held(absl::InternalError("too late"));
  }
  pipeline_.answer_with(RunLambdaResponse{});
  EXPECT_TRUE(raw_unary(channel_, kRunLambdaPath, "").status.ok());
}

TEST_F(LambdaFrontTest, AnswerWithinTheDeadlineIsDelivered) {
  pipeline_.hold();
  std::thread caller_side([&] {
    ASSERT_TRUE(pipeline_.wait_for_requests(1));
    pipeline_.release_held(response(std::nullopt, "bin"));
  });
  RawReply reply = raw_unary(channel_, kRunLambdaPath, "", with_timeout(std::chrono::seconds(30)));
  caller_side.join();
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_EQ(reply.messages, std::vector<std::string>{"\x12\x03"
                                                     "bin"});
  EXPECT_FALSE(pipeline_.cancellations()[0]->cancelled());
}

}  // namespace
}  // namespace varnok::lambda_server::v1
