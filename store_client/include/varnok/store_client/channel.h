// Settings every channel to the Store needs, and a plaintext channel for tests and tools.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <memory>
#include <string>

#include "varnok/store_client/call_observer.h"

namespace varnok::store {

// Reconnection after the Store went away. The cap keeps the time from the Store's return to
// the first successful call under one second whatever the outage's length (the cap plus
// gRPC's jitter of 20 % is 960 ms); a refused connection costs the Store nothing, so trying
// this often during an outage is cheap.
inline constexpr std::chrono::milliseconds kInitialReconnectBackoff{100};
inline constexpr std::chrono::milliseconds kMaxReconnectBackoff{800};
// The shortest time one connection attempt (TCP, TLS, HTTP/2 set-up) is given before it is
// abandoned; gRPC's 20 s default would let one attempt to an unreachable host outlast the
// cap many times over.
inline constexpr std::chrono::milliseconds kMinConnectTimeout{1000};

// Arguments for a Store channel, whatever its credentials. They lift gRPC's own receive
// limit so that StoreClient, not gRPC, judges the size of a response and refuses one above
// 4 MiB with its own OUT_OF_RANGE status, and bound the reconnect back-off (above).
// Everything else stays at gRPC's defaults.
grpc::ChannelArguments store_channel_arguments();

// A channel over plaintext HTTP/2 with store_channel_arguments(); `target` as gRPC takes it,
// e.g. "127.0.0.1:3001". It connects lazily, on the first call. `interceptors` (see
// call_observer.h) watch every call on it.
std::shared_ptr<grpc::Channel> make_insecure_store_channel(const std::string& target,
                                                           InterceptorFactories interceptors = {});

// A channel with store_channel_arguments() and `interceptors`, or without any interceptor
// when the list is empty.
std::shared_ptr<grpc::Channel> make_store_channel(
    const std::string& target, const std::shared_ptr<grpc::ChannelCredentials>& credentials,
    InterceptorFactories interceptors);

}  // namespace varnok::store
