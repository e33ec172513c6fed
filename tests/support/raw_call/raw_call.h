// A gRPC client that sends exact message bytes on any path, for the service's tests.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnok::testing {

inline constexpr const char* kNoopPath = "/varnok.lambda.v1.Lambda/Noop";
inline constexpr const char* kRunLambdaPath = "/varnok.lambda.v1.Lambda/RunLambda";

struct RawCallOptions {
  std::optional<std::chrono::milliseconds> timeout;
  bool gzip = false;  // compress the request messages
  std::vector<std::pair<std::string, std::string>> metadata;
  // Cancels the call right after the request has been sent.
  bool cancel_after_sending = false;
  // Cancels the call once it has started, before any message is sent.
  bool cancel_before_sending = false;
};

struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;
  std::multimap<std::string, std::string> initial_metadata;
  std::multimap<std::string, std::string> trailing_metadata;
  std::chrono::milliseconds elapsed{0};
};

// Sends `messages` (none, one or several) on `method`, half-closes, and reads
// every answer message and the status. Gives up (status DEADLINE_EXCEEDED
// "test client gave up") after 60 seconds.
RawReply raw_call(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                  const std::vector<std::string>& messages, const RawCallOptions& options = {});

// One message.
inline RawReply raw_unary(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                          const std::string& message, const RawCallOptions& options = {}) {
  return raw_call(channel, method, {message}, options);
}

std::shared_ptr<grpc::Channel> local_channel(int port);

}  // namespace varnok::testing
