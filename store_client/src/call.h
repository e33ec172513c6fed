// One gRPC call to the Store on raw bytes: writes the encoded request messages, ends the
// request stream, reads the response message and the status.
#pragma once

#include <grpcpp/channel.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "varnok/store_client/store_client.h"

namespace varnok::store::internal {

struct RawResult {
  // The call's status, already mapped: "Service was not ready" and the size limit applied.
  absl::Status status;
  // The first response message, when one arrived within the size limit.
  std::optional<std::string> message;
};

using RawDone = std::function<void(RawResult)>;

// Starts the call; `done` runs exactly once, on a gRPC thread. The call keeps itself alive
// until then; the returned pointer only lets a handle cancel it.
std::weak_ptr<CancellableCall> start_call(const std::shared_ptr<grpc::Channel>& channel,
                                          const std::string& method,
                                          std::vector<std::string> messages, RawDone done);

// "Error, decoded message length too large: ..." for a message of `size` bytes.
absl::Status message_too_large(size_t size);

}  // namespace varnok::store::internal
