// The drain's order: readiness, GOAWAY, the grace, the stop, the wait for the workers.
#include "lambda_server/drain.h"

#include <algorithm>
#include <thread>

#include "lambda_server/call_limits.h"
#include "varnok/exec/timer_queue.h"
#include "varnok/settings/environment.h"

namespace varnok::lambda_server {
namespace {

// How often the end of the drain looks at the worker pool; only while exiting.
constexpr std::chrono::milliseconds kIdlePoll{5};

// Graces up to what the parser accepts (about 34,000 years) would overflow the clocks'
// nanoseconds; a year is as good as forever here.
constexpr std::chrono::milliseconds kLongestGrace = std::chrono::hours(24 * 365);

bool wait_for_idle_workers(const exec::WorkerPool& workers,
                           std::chrono::steady_clock::time_point until) {
  for (;;) {
    exec::WorkerPool::Load load = workers.load();
    if (load.busy == 0 && load.queued == 0) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(kIdlePoll);
  }
}

}  // namespace

absl::StatusOr<std::optional<std::chrono::milliseconds>> read_shutdown_grace() {
  std::optional<std::string> text = settings::env_value(kShutdownGraceVariable);
  if (!text) return std::nullopt;
  absl::StatusOr<std::chrono::milliseconds> grace = parse_duration(*text, kShutdownGraceVariable);
  if (!grace.ok()) return grace.status();
  return *grace;
}

std::string grace_text(std::chrono::milliseconds grace) {
  if (grace.count() % 1000 == 0) return std::to_string(grace.count() / 1000) + "s";
  return std::to_string(grace.count()) + "ms";
}

bool drain(grpc::Server& server, v1::LambdaGrpcServerV1& service, ServiceHealth& health,
           const exec::WorkerPool& workers, std::chrono::milliseconds grace) {
  grace = std::min(grace, kLongestGrace);
  health.draining();
  const auto grace_over = std::chrono::steady_clock::now() + grace;
  exec::TimerQueue timer;
  exec::TimerQueue::TimerId stop =
      timer.schedule(grace_over, [&service] { service.stop_calls_in_flight(); });
  // Returns once every call is answered: by itself, or stopped at the end of the grace.
  // gRPC's own cut-off after kAfterGrace is only a backstop (its callers would get
  // UNAVAILABLE instead of the deadline's status).
  server.Shutdown(std::chrono::system_clock::now() + grace + kAfterGrace);
  timer.cancel(stop);
  return wait_for_idle_workers(workers, grace_over + kAfterGrace);
}

}  // namespace varnok::lambda_server
