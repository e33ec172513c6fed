// Start-up in its fixed order: flags, logger, Store channel and check, port,
// reflection, service object, server. Each step either yields what the next
// needs or ends start-up with its status. With SHUTDOWN_GRACE set, serving
// ends with a drain at the first SIGTERM or SIGINT.
#include "lambda_server/app.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/synchronization/mutex.h"
#include "lambda_server/app_opts.h"
#include "lambda_server/call_limits.h"
#include "lambda_server/descriptor_reserve.h"
#include "lambda_server/drain.h"
#include "lambda_server/grpc_server.h"
#include "lambda_server/listen_port.h"
#include "lambda_server/logger_setup.h"
#include "lambda_server/metrics/metrics_server.h"
#include "lambda_server/metrics/prometheus_metrics.h"
#include "lambda_server/reflection/descriptor_index.h"
#include "lambda_server/reflection/reflection_service.h"
#include "lambda_server/root_certificates.h"
#include "lambda_server/service_health.h"
#include "lambda_server/shutdown_signals.h"
#include "lambda_server/store_connection.h"
#include "lambda_server/store_url.h"
#include "lambda_server/switch_setting.h"
#include "lambda_server/v1/front/lambda_grpc_server_v1.h"
#include "varnok/exec/worker_pool.h"
#include "varnok/helmish/template_cache.h"
#include "varnok/logging/log.h"
#include "varnok/lua_preload/lambda_states.h"
#include "varnok/protocol/descriptor_set.h"
#include "varnok/settings/command_line.h"
#include "varnok/settings/environment.h"
#include "varnok/store_client/call_observer.h"

namespace varnok::lambda_server {
namespace {

constexpr std::string_view kDefaultStoreUrl = "http://127.0.0.1:3001";
constexpr std::string_view kDefaultPort = "3002";

// The services that reflection lists, in this order.
const std::vector<std::string> kListedServices = {"varnok.lambda.v1.Lambda",
                                                  "grpc.reflection.v1.ServerReflection"};

void write_all(FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// "Error: " and the status on one line, whatever the status carries; the exit status 1.
int start_up_failed(const absl::Status& status) {
  write_all(stderr,
            absl::StrCat("Error: ", absl::StrReplaceAll(status.ToString(), {{"\n", " "}}), "\n"));
  return 1;
}

absl::StatusOr<std::shared_ptr<grpc::Channel>> connect_store(
    const StoreUri& uri, const std::string& roots, store::InterceptorFactories interceptors) {
  absl::StatusOr<StoreTarget> target = store_target(uri);
  if (!target.ok()) return target.status();
  std::shared_ptr<grpc::Channel> channel =
      open_store_channel(*target, roots, std::move(interceptors));
  if (absl::Status status = connect_now(*channel, *target); !status.ok()) return status;
  return channel;
}

// METRICS_PORT: unset means no metrics at all (null); otherwise the port to
// serve them on, checked before anything connects.
absl::StatusOr<std::optional<uint16_t>> read_metrics_port() {
  std::optional<std::string> text = settings::env_value("METRICS_PORT");
  if (!text) return std::nullopt;
  absl::StatusOr<uint16_t> port = parse_listen_port(*text, "METRICS_PORT");
  if (!port.ok()) return port.status();
  return *port;
}

// Without a drain: serving ends only with the process.
absl::Status serve(grpc::Server& server) {
  server.Wait();
  return absl::OkStatus();
}

// Serves until the first signal, then drains.
absl::Status serve_until_drained(grpc::Server& server, v1::LambdaGrpcServerV1& service,
                                 ServiceHealth& health, const exec::WorkerPool& workers,
                                 ShutdownSignals& signals, std::chrono::milliseconds grace) {
  signals.drain_from_now_on();
  int signal_number = signals.wait_for_first();
  log::emit(log::Level::kInfo, kLogTarget, "Draining calls before exit",
            {{"signal", signal_name(signal_number)}, {"shutdown_grace", grace_text(grace)}});
  if (!drain(server, service, health, workers, grace)) {
    log::emit(log::Level::kWarn, kLogTarget, "Exiting with scripts still running",
              {{"after", grace_text(grace + kAfterGrace)}});
    // Their calls are answered; what they hold must not be torn down under them.
    std::fflush(stderr);
    std::_Exit(0);
  }
  return absl::OkStatus();
}

absl::Status start_and_serve(exec::WorkerPool& workers,
                             const absl::StatusOr<std::optional<std::chrono::milliseconds>>& grace,
                             ShutdownSignals* signals) {
  // Checked before anything connects, like METRICS_PORT.
  if (!grace.ok()) return grace.status();
  absl::StatusOr<std::optional<uint16_t>> metrics_port = read_metrics_port();
  if (!metrics_port.ok()) return metrics_port.status();
  // Made before the Store channel, whose calls it observes.
  std::shared_ptr<metrics::PrometheusMetrics> service_metrics;
  if (*metrics_port) service_metrics = std::make_shared<metrics::PrometheusMetrics>(workers);

  std::string store_url = settings::env_or_default("STORE_URL", kDefaultStoreUrl);
  absl::StatusOr<StoreUri> uri = parse_store_uri(store_url);
  if (!uri.ok()) return uri.status();

  absl::StatusOr<std::string> roots = load_root_certificates(root_certificates_path());
  if (!roots.ok()) return roots.status();
  if (absl::Status status = require_store_host(*uri); !status.ok()) return status;

  absl::StatusOr<std::shared_ptr<grpc::Channel>> store_channel =
      connect_store(*uri, *roots, store::observing_interceptors(service_metrics));
  if (!store_channel.ok()) {
    log::emit(log::Level::kError, kLogTarget, "Failed connecting to store service");
    return store_channel.status();
  }
  if (absl::Status status = check_store(*store_channel); !status.ok()) return status;
  log::emit(log::Level::kInfo, kLogTarget, "Connected to store service",
            {{"store_url", store_url}});
  ServiceHealth health(workers, *store_channel);

  absl::StatusOr<uint16_t> port = parse_listen_port(settings::env_or_default("PORT", kDefaultPort));
  if (!port.ok()) return port.status();
  absl::StatusOr<CallLimits> limits = read_call_limits();
  if (!limits.ok()) return limits.status();
  absl::StatusOr<bool> lambda_print = read_switch(kLambdaPrint);
  if (!lambda_print.ok()) return lambda_print.status();
  absl::StatusOr<bool> state_snapshots = read_switch(kStateSnapshots);
  if (!state_snapshots.ok()) return state_snapshots.status();
  log::emit(log::Level::kInfo, kLogTarget,
            absl::StrCat("Listening on 0.0.0.0:", *port, " for http"));

  absl::StatusOr<std::unique_ptr<reflection::DescriptorIndex>> index =
      reflection::DescriptorIndex::build(embedded::reflection_descriptor_set());
  if (!index.ok()) return index.status();
  reflection::ReflectionService reflection_service(std::move(*index), kListedServices);

  // Served before the calls start, so that every call is counted.
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  if (service_metrics) {
    absl::StatusOr<std::unique_ptr<metrics::MetricsServer>> started =
        metrics::MetricsServer::start(**metrics_port, *service_metrics, health);
    if (!started.ok()) return started.status();
    metrics_server = *std::move(started);
    log::emit(
        log::Level::kInfo, kLogTarget,
        absl::StrCat("Serving metrics on http://0.0.0.0:", metrics_server->port(), "/metrics"));
  }

  // Without slots every call builds its state.
  auto states = std::make_shared<lua_preload::LambdaStates>(
      *state_snapshots ? lua_preload::slot_bound(workers.thread_count()) : 0);
  v1::LambdaGrpcServerV1 lambda_service(v1::ServiceEnvironment{.store_channel = *store_channel,
                                                               .workers = &workers,
                                                               .limits = *limits,
                                                               .lambda_print = *lambda_print,
                                                               .metrics = service_metrics.get(),
                                                               .states = states});

  grpc::Service* const services[] = {&reflection_service, &lambda_service};
  absl::StatusOr<RunningServer> server = start_grpc_server(*port, services);
  if (!server.ok()) return server.status();
  health.serving();
  if (signals == nullptr || !*grace) return serve(*server->server);
  return serve_until_drained(*server->server, lambda_service, health, workers, *signals, **grace);
}

}  // namespace

int run_app(int argc, char** argv) {
  // First: what the process inherited must not reach the children of scripts.
  const absl::Status marked = close_inherited_descriptors_on_exec();
  // Before anything of gRPC runs, so that no library line reaches stderr.
  silence_library_loggers();
  // Writing to a closed connection must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Debian's Abseil checks every gRPC mutex for lock-order cycles, which costs a graph
  // update under one process-wide lock each time a call's mutex is made or destroyed.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);

  // Read before any thread starts: a drain needs SIGTERM and SIGINT blocked in all of them.
  // A bad value ends start-up later, in its place.
  absl::StatusOr<std::optional<std::chrono::milliseconds>> grace = read_shutdown_grace();
  std::unique_ptr<ShutdownSignals> signals;
  if (grace.ok() && *grace) {
    absl::StatusOr<std::unique_ptr<ShutdownSignals>> started = ShutdownSignals::start();
    if (!started.ok()) return start_up_failed(started.status());
    signals = *std::move(started);
  }

  exec::WorkerPool workers(exec::WorkerPool::default_thread_count());

  std::vector<std::string_view> args(argv + 1, argv + argc);
  ParsedCommandLine command_line = parse_app_opts(args);
  if (!command_line.opts) {
    return settings::finish({.exit_status = command_line.exit_code,
                             .out = std::move(command_line.out),
                             .err = std::move(command_line.err)});
  }
  log::install(logger_options(*command_line.opts, isatty(STDERR_FILENO) == 1));
  if (!marked.ok()) {
    log::emit(log::Level::kWarn, kLogTarget, "Failed marking inherited descriptors close-on-exec",
              {{"e", std::string(marked.message())}});
  }
  // Before any script runs: the reserve of descriptors that scripts cannot take.
  if (absl::StatusOr<rlim_t> limit = raise_descriptor_limit(); !limit.ok()) {
    log::emit(log::Level::kWarn, kLogTarget, "Failed raising the open file limit",
              {{"e", std::string(limit.status().message())}});
  }

  absl::Status status = start_and_serve(workers, grace, signals.get());
  if (!status.ok()) return start_up_failed(status);
  return 0;
}

}  // namespace varnok::lambda_server
