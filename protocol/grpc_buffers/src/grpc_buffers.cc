// Buffer ownership, buffer reading, status conversion and the size limit's text.
#include "varnok/grpc_buffers/grpc_buffers.h"

#include <grpcpp/support/slice.h>

#include <memory>
#include <vector>

#include "varnok/grpc_buffers/reaction_order.h"

namespace varnok::grpc_buffers {

grpc::ByteBuffer to_byte_buffer(std::string bytes) {
  // The slice takes the string over instead of copying a possibly large message.
  auto owned = std::make_unique<std::string>(std::move(bytes));
  void* data = owned->data();
  size_t size = owned->size();
  // gRPC frees the slice on whichever of its threads drops it last.
  publish_to_reactions(owned.get());
  grpc::Slice slice(
      data, size,
      [](void* text) {
        adopt_published(text);
        delete static_cast<std::string*>(text);
      },
      owned.release());
  return grpc::ByteBuffer(&slice, 1);
}

std::optional<std::string> read_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return std::nullopt;
  std::string bytes;
  bytes.reserve(buffer.Length());
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

grpc::Status to_grpc_status(const absl::Status& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), std::string(status.message()));
}

absl::Status to_absl_status(const grpc::Status& status) {
  return absl::Status(static_cast<absl::StatusCode>(status.error_code()), status.error_message());
}

absl::Status message_too_large(size_t size, size_t limit) {
  return absl::OutOfRangeError("Error, decoded message length too large: found " +
                               std::to_string(size) +
                               " bytes, the limit is: " + std::to_string(limit) + " bytes");
}

}  // namespace varnok::grpc_buffers
