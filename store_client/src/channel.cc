// Store channel settings.
#include "varnok/store_client/channel.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

namespace varnok::store {

grpc::ChannelArguments store_channel_arguments() {
  grpc::ChannelArguments arguments;
  // gRPC buffers a whole message before any size check, so leaving the bound to StoreClient
  // costs no extra memory and gives every oversize answer the same status.
  arguments.SetMaxReceiveMessageSize(-1);
  return arguments;
}

std::shared_ptr<grpc::Channel> make_insecure_store_channel(const std::string& target) {
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   store_channel_arguments());
}

}  // namespace varnok::store
