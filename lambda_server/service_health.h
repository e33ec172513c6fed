// The service's answers to /healthz and /readyz.
#pragma once

#include <grpcpp/channel.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "lambda_server/metrics/health_checks.h"
#include "varnok/exec/worker_pool.h"

namespace varnok::lambda_server {

// Longer than any call step should wait for a worker: when the oldest queued step has waited
// this long, every worker has been busy all that time without taking it, which a restart cures.
inline constexpr std::chrono::seconds kStuckWorkersAfter{10};

// Live while no call step has waited more than `stuck_after` for a worker. Ready while
// the server accepts calls and the Store channel is not in a failed state.
class ServiceHealth final : public metrics::HealthChecks {
 public:
  // `workers` must outlive this object.
  ServiceHealth(const exec::WorkerPool& workers, std::shared_ptr<grpc::Channel> store_channel,
                std::chrono::steady_clock::duration stuck_after = kStuckWorkersAfter);

  // The server accepts calls from now on.
  void serving();
  // The server accepts no new calls from now on; for good.
  void draining();

  absl::Status liveness() const override;
  // Asks an idle Store channel to connect, so that an unreachable Store shows at the next check.
  absl::Status readiness() const override;

 private:
  enum class Phase { kStarting, kServing, kDraining };

  const exec::WorkerPool& workers_;
  const std::shared_ptr<grpc::Channel> store_channel_;
  const std::chrono::steady_clock::duration stuck_after_;
  std::atomic<Phase> phase_{Phase::kStarting};
};

}  // namespace varnok::lambda_server
