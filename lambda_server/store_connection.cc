// Store channel creation, the eager connection and the Noop check.
#include "lambda_server/store_connection.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <future>
#include <utility>

#include "absl/strings/str_cat.h"
#include "varnok/store_client/channel.h"
#include "varnok/store_client/store_client.h"

namespace varnok::lambda_server {

// Opens the Store channel with TLS or cleartext credentials, as the target says, and offers two
// blocking checks on it. One waits until the channel is connected, the other sends a Noop and
// waits for its status.
std::shared_ptr<grpc::Channel> open_store_channel(const StoreTarget& target,
                                                  const std::string& root_certificates,
                                                  store::InterceptorFactories interceptors) {
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (target.tls) {
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = root_certificates;
    credentials = grpc::SslCredentials(options);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  return store::make_store_channel(target.grpc_target, credentials, std::move(interceptors));
}

absl::Status connect_now(grpc::Channel& channel, const StoreTarget& target) {
  // Asking to connect matters: an idle channel otherwise stays idle until its first call.
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    // Gives up at the first failed attempt, although gRPC itself would keep retrying.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) {
      return absl::UnavailableError(absl::StrCat("cannot connect to ", target.host, ":",
                                                 target.port, target.tls ? " over TLS" : ""));
    }
    // Returns at once if the state has already moved on from the one just seen, so no change is
    // missed between the two calls.
    channel.WaitForStateChange(state, std::chrono::system_clock::time_point::max());
    state = channel.GetState(/*try_to_connect=*/false);
  }
  return absl::OkStatus();
}

absl::Status check_store(const std::shared_ptr<grpc::Channel>& channel) {
  // Declared before the client and the call, so it is destroyed after them; the callback refers to
  // it.
  std::promise<absl::Status> outcome;
  std::future<absl::Status> status = outcome.get_future();
  store::StoreClient client(channel);
  store::OperationHandle call =
      client.noop([&outcome](absl::StatusOr<wire::store_v1::NoopResponse> response) {
        outcome.set_value(response.status());
      });
  // Blocks until the callback has run, so this must not be called on a thread the callback needs.
  return status.get();
}

}  // namespace varnok::lambda_server
