// Store channel settings.
#include "varnok/store_client/channel.h"

#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <utility>

namespace varnok::store {

grpc::ChannelArguments store_channel_arguments() {
  grpc::ChannelArguments arguments;
  // gRPC buffers a whole message before any size check, so leaving the bound to StoreClient
  // costs no extra memory and gives every oversize answer the same status.
  arguments.SetMaxReceiveMessageSize(-1);
  // gRPC's default back-off grows to 120 s between connection attempts, so after a long
  // Store outage calls kept failing for seconds after the Store was back. Capped, the next
  // attempt comes at most kMaxReconnectBackoff (plus gRPC's 20 % jitter) after the last one.
  arguments.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, kInitialReconnectBackoff.count());
  arguments.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, kMaxReconnectBackoff.count());
  arguments.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, kMinConnectTimeout.count());
  return arguments;
}

std::shared_ptr<grpc::Channel> make_insecure_store_channel(const std::string& target,
                                                           InterceptorFactories interceptors) {
  return make_store_channel(target, grpc::InsecureChannelCredentials(), std::move(interceptors));
}

std::shared_ptr<grpc::Channel> make_store_channel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    InterceptorFactories interceptors) {
  if (interceptors.empty()) {
    return grpc::CreateCustomChannel(target, credentials, store_channel_arguments());
  }
  return grpc::experimental::CreateCustomChannelWithInterceptors(
      target, credentials, store_channel_arguments(), std::move(interceptors));
}

}  // namespace varnok::store
