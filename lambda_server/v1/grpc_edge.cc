// Request size and presence checks, buffer ownership and status conversion.
#include "lambda_server/v1/grpc_edge.h"

#include <grpcpp/support/slice.h>

#include <memory>
#include <vector>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server::v1 {

absl::StatusOr<std::string> request_message_bytes(const grpc::ByteBuffer* request) {
  if (request == nullptr || !request->Valid()) {
    return absl::InternalError("Missing request message.");
  }
  size_t length = request->Length();
  if (length > kMaxRequestMessageBytes) {
    return absl::OutOfRangeError(
        absl::StrCat("Error, decoded message length too large: found ", length,
                     " bytes, the limit is: ", kMaxRequestMessageBytes, " bytes"));
  }
  std::vector<grpc::Slice> slices;
  if (!request->Dump(&slices).ok()) return absl::InternalError("Missing request message.");
  std::string bytes;
  bytes.reserve(length);
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

grpc::ByteBuffer response_buffer(std::string bytes) {
  // The slice takes the string over instead of copying a possibly large message.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  void* data = owned->data();
  size_t size = owned->size();
  grpc::Slice slice(
      data, size, [](void* text) { delete static_cast<std::string*>(text); }, owned.release());
  return grpc::ByteBuffer(&slice, 1);
}

grpc::Status to_grpc_status(const absl::Status& status) {
  // absl and gRPC share their code numbering.
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), std::string(status.message()));
}

}  // namespace varnok::lambda_server::v1
