// The served side: gRPC server settings, service registration and binding.
#pragma once

#include <grpcpp/impl/service_type.h>
#include <grpcpp/server.h>

#include <cstdint>
#include <memory>
#include <span>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// The cap on what the transport buffers for one request message. It is above
// the 4 MiB that the service accepts, so that the service itself can refuse
// larger messages with its own status and text.
inline constexpr int kTransportMaxReceiveMessageBytes = 16 * 1024 * 1024;

struct RunningServer {
  std::unique_ptr<grpc::Server> server;
  int port = 0;  // the bound port, also when 0 was asked for
};

// Registers `services` in the given order, binds 0.0.0.0:`port` (cleartext
// HTTP/2) and starts serving. Fails (UNAVAILABLE) when the address cannot be
// bound, e.g. because another socket holds the port.
absl::StatusOr<RunningServer> start_grpc_server(uint16_t port,
                                                std::span<grpc::Service* const> services);

}  // namespace varnok::lambda_server
