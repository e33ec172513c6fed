// The one channel to the Store: opened, connected eagerly and checked at start-up.
#pragma once

#include <grpcpp/channel.h>

#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "lambda_server/store_url.h"
#include "varnok/store_client/call_observer.h"

namespace varnok::lambda_server {

// TLS (trusting exactly `root_certificates`, PEM) for https, cleartext HTTP/2
// otherwise; `interceptors` watch every call on it (none: nothing watches).
// No I/O happens here.
std::shared_ptr<grpc::Channel> open_store_channel(const StoreTarget& target,
                                                  const std::string& root_certificates,
                                                  store::InterceptorFactories interceptors = {});

// One connection attempt, waited for without a time limit of our own: DNS,
// TCP, the TLS handshake for https and HTTP/2 set-up. UNAVAILABLE on failure;
// the channel is not asked to try again.
absl::Status connect_now(grpc::Channel& channel, const StoreTarget& target);

// Calls the Store's Noop once, without deadline, and waits for its status.
absl::Status check_store(const std::shared_ptr<grpc::Channel>& channel);

}  // namespace varnok::lambda_server
