// The lambda-serving fake Store, the service under test and its log watch.
#include "lambda_store.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "varnok/wire/store_v1.h"

namespace varnok::testing {

// Keeps canned FindLambda answers in a map that the fake Store's handler reads, and starts the
// service binary against that Store. A test registers an answer by id and calls run(); the
// service's lookup then reaches the handler, which decodes the id and answers from the map under
// its mutex. start() must succeed before run(), because it sets the channel. The log helpers build
// the text expected after a line's timestamp and match it against stderr lines newer than the
// watch.
constexpr std::string_view kPipelineTarget = "varnok_lambda_server::v1::run_lambda";

FakeAnswer lambda_answer(const std::string& id, const std::string& script) {
  wire::store_v1::FindLambdaResponse response;
  response.lambda.emplace();
  response.lambda->id = id;
  response.lambda->name = "test lambda " + id;
  response.lambda->script = script;
  response.lambda->script_content_type = "text/x-lua";
  return FakeAnswer::message(wire::store_v1::encode(response));
}

// Held through a shared pointer by both the LambdaStore and the handler. The mutex guards by_id,
// since tests add answers while calls may be arriving.
struct LambdaStore::Answers {
  std::mutex mutex;
  std::map<std::string, FakeAnswer> by_id;
};

// The handler captures the shared pointer rather than `this`, so the map lives as long as the
// handler does.
LambdaStore::LambdaStore() : answers_(std::make_shared<Answers>()) {
  store_.set_handler(FakeStore::kFindLambda, [answers = answers_](
                                                 const varnok::testing::ReceivedCall& call) {
    if (call.messages.size() != 1) {
      return FakeAnswer::error(grpc::StatusCode::INVALID_ARGUMENT, "expected one request message");
    }
    absl::StatusOr<wire::store_v1::FindLambdaRequest> request =
        wire::store_v1::decode_find_lambda_request(call.messages[0]);
    if (!request.ok()) {
      return FakeAnswer::error(grpc::StatusCode::INVALID_ARGUMENT,
                               std::string(request.status().message()));
    }
    std::lock_guard lock(answers->mutex);
    auto found = answers->by_id.find(request->id);
    if (found == answers->by_id.end()) {
      return FakeAnswer::error(grpc::StatusCode::NOT_FOUND, "no lambda " + request->id);
    }
    // Copied out while the lock is held, so a later add_answer() for the same id cannot disturb
    // this reply.
    return found->second;
  });
}

void LambdaStore::add_script(const std::string& id, const std::string& script) {
  add_answer(id, lambda_answer(id, script));
}

// A second registration for an id replaces the first, and lookups handled from then on get the new
// answer.
void LambdaStore::add_answer(const std::string& id, FakeAnswer answer) {
  std::lock_guard lock(answers_->mutex);
  answers_->by_id[id] = std::move(answer);
}

// Decodes the recorded calls afresh, so ids answered with NOT_FOUND are listed too. A message that
// does not decode keeps its place as "<undecodable>", which keeps the count right.
std::vector<std::string> LambdaStore::requested_ids() const {
  std::vector<std::string> ids;
  for (const varnok::testing::ReceivedCall& call : store_.calls(FakeStore::kFindLambda)) {
    for (const std::string& message : call.messages) {
      absl::StatusOr<wire::store_v1::FindLambdaRequest> request =
          wire::store_v1::decode_find_lambda_request(message);
      ids.push_back(request.ok() ? request->id : "<undecodable>");
    }
  }
  return ids;
}

bool ServiceUnderTest::start(std::vector<std::string> flags,
                             const varnok::testing::Environment& env) {
  // The Store starts first because the service is given its URL at launch.
  absl::Status started = store.fake().start();
  if (!started.ok()) {
    ADD_FAILURE() << "the fake Store does not start: " << started;
    return false;
  }
  service = varnok::testing::start_listening_service(store.url(), std::move(flags), env);
  if (!service.has_value()) return false;
  channel = varnok::testing::local_channel(service->port);
  return true;
}

RawReply ServiceUnderTest::run(const wire::lambda_v1::RunLambdaRequest& request,
                               const RawCallOptions& options) {
  return varnok::testing::raw_unary(channel, varnok::testing::kRunLambdaPath,
                                    wire::lambda_v1::encode_run_lambda_request(request), options);
}

wire::lambda_v1::RunLambdaRequest request_for(std::string id, std::optional<std::string> event_json,
                                              std::optional<std::string> event_data) {
  wire::lambda_v1::RunLambdaRequest request;
  request.lambda_id = std::move(id);
  request.event_json = std::move(event_json);
  request.event_data = std::move(event_data);
  return request;
}

std::string response_bytes(std::optional<std::string> event_json,
                           std::optional<std::string> event_data) {
  wire::lambda_v1::RunLambdaResponse response;
  response.event_json = std::move(event_json);
  response.event_data = std::move(event_data);
  return wire::lambda_v1::encode_run_lambda_response(response);
}

std::string pipeline_record(log::Level level, std::string_view message,
                            std::optional<std::string_view> e) {
  std::string record = std::string(log::level_name(level)) + " " + std::string(kPipelineTarget) +
                       "] " + std::string(message);
  // Cuts at the first newline: e = "a\nb" adds " e=a". Without a newline find() gives npos and
  // substr() keeps the whole text.
  if (e.has_value()) record += " e=" + std::string(e->substr(0, e->find('\n')));
  return record;
}

namespace {

// The line without its "[<timestamp> " prefix.
std::string_view after_timestamp(std::string_view line) {
  // "[<timestamp> LEVEL target] text" becomes "LEVEL target] text", which is why pipeline_record()
  // has no opening bracket.
  size_t space = line.find(' ');
  return space == std::string_view::npos ? line : line.substr(space + 1);
}

}  // namespace

LogWatch::LogWatch(varnok::testing::Process& process) : process_(process) {
  // Reads everything written so far without waiting.
  process_.wait_for_stderr_line([](std::string_view) { return false; },
                                std::chrono::milliseconds(0));
  // The number of old lines is also the index of the first new one.
  first_new_ = process_.stderr_lines().size();
}

std::optional<std::string> LogWatch::wait_for(const std::string& record) {
  size_t index = 0;
  return process_.wait_for_stderr_line(
      [&](std::string_view line) {
        // The increment stands left of && so that it also runs for old lines; otherwise index
        // would never reach first_new_.
        return index++ >= first_new_ && after_timestamp(line) == record;
      },
      kPatience);
}

std::optional<std::string> LogWatch::wait_for_prefix(std::string_view prefix) {
  size_t index = 0;
  return process_.wait_for_stderr_line(
      [&](std::string_view line) {
        return index++ >= first_new_ && after_timestamp(line).starts_with(prefix);
      },
      kPatience);
}

bool LogWatch::contains(std::string_view fragment) {
  size_t index = 0;
  return process_
      .wait_for_stderr_line(
          [&](std::string_view line) {
            // Searches the whole line, timestamp included, unlike the two waits above.
            return index++ >= first_new_ && line.find(fragment) != std::string_view::npos;
          },
          std::chrono::milliseconds(0))
      .has_value();
}

}  // namespace varnok::testing
