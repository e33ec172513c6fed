// A fake Store whose FindLambda answers come from lambdas registered by the test,
// and the service binary running against it, with ways to watch its log.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "raw_call.h"
#include "service_process.h"
#include "varnok/logging/log.h"
#include "varnok/testing/fake_store.h"
#include "varnok/wire/lambda_v1.h"

namespace varnok::testing {

// FindLambda's answer carrying a lambda with this id and script.
FakeAnswer lambda_answer(const std::string& id, const std::string& script);

// FindLambda answers by the requested id: what was registered for it, else
// NOT_FOUND "no lambda <id>".
class LambdaStore {
 public:
  LambdaStore();
  LambdaStore(const LambdaStore&) = delete;
  LambdaStore& operator=(const LambdaStore&) = delete;

  void add_script(const std::string& id, const std::string& script);
  void add_answer(const std::string& id, FakeAnswer answer);

  FakeStore& fake() { return store_; }
  std::string url() const { return "http://" + store_.target(); }
  // The ids of the FindLambda requests received so far.
  std::vector<std::string> requested_ids() const;

 private:
  struct Answers;
  std::shared_ptr<Answers> answers_;
  FakeStore store_;
};

// A Store and the service running against it (with the given flags).
struct ServiceUnderTest {
  LambdaStore store;
  std::optional<varnok::testing::RunningService> service;
  std::shared_ptr<grpc::Channel> channel;

  // Starts both; false (with a test failure recorded) when either fails.
  bool start(std::vector<std::string> flags = {}, const varnok::testing::Environment& env = {});

  RawReply run(const wire::lambda_v1::RunLambdaRequest& request,
               const RawCallOptions& options = {});
};

wire::lambda_v1::RunLambdaRequest request_for(std::string id, std::optional<std::string> event_json,
                                              std::optional<std::string> event_data = std::nullopt);

// The encoded response message, as the service must send it.
std::string response_bytes(std::optional<std::string> event_json,
                           std::optional<std::string> event_data = std::nullopt);

// A log line as the service writes it after "[<timestamp> ": level, target of
// the pipeline, message, and the field `e` when given (its first line only).
std::string pipeline_record(log::Level level, std::string_view message,
                            std::optional<std::string_view> e = std::nullopt);

// Log lines that a process writes from now on.
class LogWatch {
 public:
  // Reads what the process has written so far; those lines are old.
  explicit LogWatch(varnok::testing::Process& process);
  // The first new line whose text after the timestamp equals `record`.
  std::optional<std::string> wait_for(const std::string& record);
  // The first new line whose text after the timestamp begins with `prefix`.
  std::optional<std::string> wait_for_prefix(std::string_view prefix);
  // Whether a new line (of those written by now) contains `fragment`.
  bool contains(std::string_view fragment);

 private:
  varnok::testing::Process& process_;
  size_t first_new_;
};

}  // namespace varnok::testing
