// Builds and starts the gRPC server with the service's transport settings.
#include "lambda_server/grpc_server.h"

#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <climits>
#include <string>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server {

absl::StatusOr<RunningServer> start_grpc_server(uint16_t port,
                                                std::span<grpc::Service* const> services) {
  grpc::ServerBuilder builder;
  std::string address = absl::StrCat("0.0.0.0:", port);
  int bound_port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &bound_port);
  // gRPC sets SO_REUSEPORT by default, which would let a second server start
  // silently on a port that is in use.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // No keep-alive pings from the server side.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, INT_MAX);
  builder.SetMaxReceiveMessageSize(kTransportMaxReceiveMessageBytes);
  // Identity only: compressed requests are refused, responses go uncompressed.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  for (grpc::Service* service : services) builder.RegisterService(service);

  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound_port == 0) {
    return absl::UnavailableError(absl::StrCat("failed to bind ", address));
  }
  return RunningServer{std::move(server), bound_port};
}

}  // namespace varnok::lambda_server
