// Liveness from the worker pool's queue, readiness from the serving phase and the Store channel.
#include "lambda_server/service_health.h"

#include <utility>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server {

ServiceHealth::ServiceHealth(const exec::WorkerPool& workers,
                             std::shared_ptr<grpc::Channel> store_channel,
                             std::chrono::steady_clock::duration stuck_after)
    : workers_(workers), store_channel_(std::move(store_channel)), stuck_after_(stuck_after) {}

void ServiceHealth::serving() {
  Phase starting = Phase::kStarting;
  // Swaps only from kStarting: if draining() ran first, the exchange fails and the phase stays
  // kDraining, where a plain store would make the service ready again.
  phase_.compare_exchange_strong(starting, Phase::kServing);
}

void ServiceHealth::draining() { phase_.store(Phase::kDraining); }

absl::Status ServiceHealth::liveness() const {
  std::chrono::steady_clock::duration waited = workers_.oldest_wait();
  // The limit itself still passes: with the default of 10 s, a wait of 10000 ms is live and one of
  // 10001 ms is not.
  if (waited <= stuck_after_) return absl::OkStatus();
  return absl::UnavailableError(absl::StrCat(
      "a call has waited ", std::chrono::duration_cast<std::chrono::milliseconds>(waited).count(),
      " ms for a worker: every worker is stuck"));
}

absl::Status ServiceHealth::readiness() const {
  // The phase is settled first, so a check before or after serving never touches the Store
  // channel.
  switch (phase_.load()) {
    case Phase::kStarting:
      return absl::UnavailableError("starting");
    case Phase::kDraining:
      return absl::UnavailableError("draining");
    case Phase::kServing:
      break;
  }
  grpc_connectivity_state store = store_channel_->GetState(/*try_to_connect=*/true);
  // GetState returns the present state without waiting for the connection it asks for, so an idle
  // or connecting channel counts as ready.
  if (store == GRPC_CHANNEL_TRANSIENT_FAILURE || store == GRPC_CHANNEL_SHUTDOWN) {
    return absl::UnavailableError("store unreachable");
  }
  return absl::OkStatus();
}

}  // namespace varnok::lambda_server
