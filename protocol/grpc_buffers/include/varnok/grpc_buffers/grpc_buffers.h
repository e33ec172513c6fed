// Where gRPC's types meet ours, for the served front and the Store client alike: message
// bytes in and out of byte buffers, statuses both ways, and the message size limit's text.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <optional>
#include <string>

#include "absl/status/status.h"

namespace varnok::grpc_buffers {

// A buffer that owns `bytes` without copying them; gRPC frees them with the buffer's slice.
// An empty text gives an empty (but present) message.
grpc::ByteBuffer to_byte_buffer(std::string bytes);

// The buffer's bytes in one string, or nothing when gRPC cannot read the buffer.
std::optional<std::string> read_bytes(const grpc::ByteBuffer& buffer);

// absl and gRPC share their code numbering, so the conversions keep code and message.
grpc::Status to_grpc_status(const absl::Status& status);
absl::Status to_absl_status(const grpc::Status& status);

// OUT_OF_RANGE "Error, decoded message length too large: found <size> bytes, the limit is:
// <limit> bytes", gRPC's own wording for a message over its receive limit.
absl::Status message_too_large(size_t size, size_t limit);

}  // namespace varnok::grpc_buffers
