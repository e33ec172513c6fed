// Request size and presence checks.
#include "lambda_server/v1/front/grpc_edge.h"

#include <optional>
#include <utility>

namespace varnok::lambda_server::v1 {

absl::StatusOr<std::string> request_message_bytes(const grpc::ByteBuffer* request) {
  if (request == nullptr || !request->Valid()) {
    return absl::InternalError("Missing request message.");
  }
  size_t length = request->Length();
  if (length > kMaxRequestMessageBytes) {
    return grpc_buffers::message_too_large(length, kMaxRequestMessageBytes);
  }
  std::optional<std::string> bytes = grpc_buffers::read_bytes(*request);
  if (!bytes) return absl::InternalError("Missing request message.");
  return *std::move(bytes);
}

}  // namespace varnok::lambda_server::v1
