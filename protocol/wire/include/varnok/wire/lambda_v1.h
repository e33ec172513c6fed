// Messages of the served service varnok.lambda.v1.Lambda and their binary codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::wire::lambda_v1 {

struct NoopRequest {
  friend bool operator==(const NoopRequest&, const NoopRequest&) = default;
};

struct NoopResponse {
  friend bool operator==(const NoopResponse&, const NoopResponse&) = default;
};

struct RunLambdaRequest {
  std::string lambda_id;                  // 1, string
  std::optional<std::string> event_json;  // 2, optional bytes
  std::optional<std::string> event_data;  // 3, optional bytes

  friend bool operator==(const RunLambdaRequest&, const RunLambdaRequest&) = default;
};

struct RunLambdaResponse {
  std::optional<std::string> event_json;   // 1, optional bytes
  std::optional<std::string> event_data;   // 2, optional bytes
  std::optional<std::string> stderr_text;  // 3, optional string `stderr`

  friend bool operator==(const RunLambdaResponse&, const RunLambdaResponse&) = default;
};

// Decoding failures are INTERNAL, e.g. "failed to decode Protobuf message:
// RunLambdaRequest.lambda_id: invalid string value: data is not UTF-8 encoded".
absl::StatusOr<RunLambdaRequest> decode_run_lambda_request(std::string_view bytes);
absl::StatusOr<RunLambdaResponse> decode_run_lambda_response(std::string_view bytes);
// Skips every well-formed field; fails only on malformed input.
absl::Status decode_noop_request(std::string_view bytes);
absl::Status decode_noop_response(std::string_view bytes);

std::string encode_run_lambda_request(const RunLambdaRequest& request);
std::string encode_run_lambda_response(const RunLambdaResponse& response);
// Both have no fields: always zero bytes.
std::string encode_noop_request(const NoopRequest& request = {});
std::string encode_noop_response(const NoopResponse& response = {});

// Overloads for generic callers.
inline std::string encode(const RunLambdaRequest& request) {
  return encode_run_lambda_request(request);
}
inline std::string encode(const RunLambdaResponse& response) {
  return encode_run_lambda_response(response);
}
inline std::string encode(const NoopRequest& request) { return encode_noop_request(request); }
inline std::string encode(const NoopResponse& response) { return encode_noop_response(response); }

}  // namespace varnok::wire::lambda_v1
