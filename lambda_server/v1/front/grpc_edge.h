// Conversions where gRPC's types meet ours: request bytes and statuses.
#pragma once

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include <cstddef>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "varnok/grpc_buffers/grpc_buffers.h"

namespace varnok::lambda_server::v1 {

// The largest request message either method accepts.
inline constexpr size_t kMaxRequestMessageBytes = 4 * 1024 * 1024;

// The one request message of a unary call. Fails with INTERNAL "Missing
// request message." when the call carried none, and with OUT_OF_RANGE when it
// is longer than kMaxRequestMessageBytes.
absl::StatusOr<std::string> request_message_bytes(const grpc::ByteBuffer* request);

using grpc_buffers::to_grpc_status;

}  // namespace varnok::lambda_server::v1
