// Settings every channel to the Store needs, and a plaintext channel for tests and tools.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/channel_arguments.h>

#include <memory>
#include <string>

namespace varnok::store {

// Arguments for a Store channel, whatever its credentials. They lift gRPC's own receive
// limit so that StoreClient, not gRPC, judges the size of a response and refuses one above
// 4 MiB with its own OUT_OF_RANGE status. Everything else stays at gRPC's defaults.
grpc::ChannelArguments store_channel_arguments();

// A channel over plaintext HTTP/2 with store_channel_arguments(); `target` as gRPC takes it,
// e.g. "127.0.0.1:3001". It connects lazily, on the first call.
std::shared_ptr<grpc::Channel> make_insecure_store_channel(const std::string& target);

}  // namespace varnok::store
