// Measures how long calls keep failing after the Store returns from an outage of a given
// length, for the Store channel's arguments and for gRPC's default reconnect back-off.
// Usage: store_recovery_bench OUTAGE_SECONDS [default]
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include "varnok/store_client/channel.h"
#include "varnok/store_client/store_client.h"
#include "varnok/testing/fake_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pause between calls also limits the precision: a recovery can be noticed up to about one
// pause late.
constexpr auto kPoll = std::chrono::milliseconds(20);
constexpr auto kGiveUp = std::chrono::seconds(180);

// Turns the asynchronous noop into a blocking call. The callback refers to the local promise,
// which is sound because get() waits until the callback has set it. The handle is held for that
// time too.
absl::Status call_noop(varnok::store::StoreClient& client) {
  std::promise<absl::Status> outcome;
  std::future<absl::Status> status = outcome.get_future();
  varnok::store::OperationHandle handle =
      client.noop([&outcome](absl::StatusOr<varnok::wire::store_v1::NoopResponse> response) {
        outcome.set_value(response.status());
      });
  return status.get();
}

std::shared_ptr<grpc::Channel> make_channel(const std::string& target, bool grpc_defaults) {
  if (!grpc_defaults) return varnok::store::make_insecure_store_channel(target);
  return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(),
                                   grpc::ChannelArguments());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTAGE_SECONDS [default]\n", argv[0]);
    return 2;
  }
  const auto outage = std::chrono::seconds(std::atoi(argv[1]));
  const bool grpc_defaults = argc > 2 && std::string_view(argv[2]) == "default";

  varnok::testing::FakeStore store;
  if (!store.start().ok()) return 1;
  varnok::store::StoreClient client(make_channel(store.target(), grpc_defaults));
  // One call must succeed before the outage, so the channel has been connected and what follows
  // measures a reconnect.
  if (!call_noop(client).ok()) return 1;

  // Calls keep failing through the outage, as they would under load.
  store.stop();
  int failed = 0;
  // The end of the outage is fixed once, before the first call, so slow calls do not lengthen it
  // by their number.
  for (const auto back_at = Clock::now() + outage; Clock::now() < back_at;) {
    if (!call_noop(client).ok()) ++failed;
    std::this_thread::sleep_for(kPoll);
  }

  // The client and its channel are kept across the restart, with whatever back-off the outage has
  // built up. The clock starts once restart() has returned.
  if (!store.restart().ok()) return 1;
  const auto returned = Clock::now();
  while (!call_noop(client).ok()) {
    // Checked after a failed call only, so a success is still reported however late it comes.
    // Giving up ends with exit code 1.
    if (Clock::now() - returned > kGiveUp) return 1;
    std::this_thread::sleep_for(kPoll);
  }
  // Includes the successful call itself and any pauses before it.
  const auto recovered =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - returned);
  std::printf(
      "%s back-off, outage %lld s (%d failed calls): first success %lld ms after the "
      "Store's return\n",
      grpc_defaults ? "gRPC default" : "Store channel", static_cast<long long>(outage.count()),
      failed, static_cast<long long>(recovered.count()));
  return 0;
}
