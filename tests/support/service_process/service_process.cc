// Starting the service binary and the sockets and files its tests need.
#include "service_process.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>

namespace varnok::testing {
namespace {

// Binds a TCP socket to `address`:0 and reports the port it got.

constexpr std::string_view kServingMetrics = "Serving metrics on http://0.0.0.0:";

// The port from "Serving metrics on http://0.0.0.0:<port>/metrics".
std::optional<int> metrics_port_of(varnok::testing::Process& process) {
  std::optional<std::string> line = process.wait_for_stderr_line(
      [](std::string_view text) { return text.find(kServingMetrics) != std::string_view::npos; },
      kPatience);
  if (!line) return std::nullopt;
  return std::atoi(line->c_str() + line->find(kServingMetrics) + kServingMetrics.size());
}

// The listening port other than `metrics_port`, once the process has bound it (the metrics
// listener comes first).
std::optional<int> port_besides(const varnok::testing::Process& process, int metrics_port) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  for (;;) {
    for (int port : process.listening_ports()) {
      if (port != metrics_port) return port;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

std::unique_ptr<varnok::testing::Process> start_service(const Environment& env,
                                                        std::vector<std::string> args,
                                                        bool stderr_is_terminal) {
  varnok::testing::ProcessOptions options;
  options.path = varnok::testing::built_program("varnok-lambda-server");
  options.args = std::move(args);
  for (const char* name : {"STORE_URL", "PORT", "METRICS_PORT", "SHUTDOWN_GRACE", "SSL_CERT_FILE",
                           "LOG_LEVEL", "GRPC_VERBOSITY", "GRPC_TRACE"}) {
    options.env[name] = std::nullopt;
  }
  // The packaged configuration restores states from slots: tests run that way unless they
  // say otherwise.
  options.env.insert_or_assign("LAMBDA_STATE_SNAPSHOTS", std::string(1, '1'));
  for (const auto& [name, value] : env) options.env[name] = value;
  options.stderr_is_terminal = stderr_is_terminal;
  absl::StatusOr<std::unique_ptr<varnok::testing::Process>> process =
      varnok::testing::Process::spawn(std::move(options));
  if (!process.ok()) {
    ADD_FAILURE() << process.status();
    return nullptr;
  }
  return std::move(*process);
}

std::optional<RunningService> start_listening_service(const std::string& store_url,
                                                      std::vector<std::string> args,
                                                      Environment env) {
  RunningService service;
  env.insert_or_assign("STORE_URL", store_url);
  env.insert_or_assign("PORT", std::string("0"));
  auto metrics = env.find("METRICS_PORT");
  const bool with_metrics = metrics != env.end() && metrics->second.has_value();
  service.process = start_service(env, std::move(args));
  if (!service.process) return std::nullopt;
  if (with_metrics) {
    std::optional<int> metrics_port = metrics_port_of(*service.process);
    if (!metrics_port) {
      ADD_FAILURE() << "no metrics listener; its stderr:\n" << service.process->stderr_text();
      return std::nullopt;
    }
    service.metrics_port = *metrics_port;
  }
  std::optional<int> port = with_metrics ? port_besides(*service.process, service.metrics_port)
                                         : service.process->wait_for_listening_port(kPatience);
  if (!port) {
    ADD_FAILURE() << "the service does not listen; its stderr:\n" << service.process->stderr_text();
    return std::nullopt;
  }
  service.port = *port;
  // The record is written before binding, so it is there to read by now.
  if (!service.process->wait_for_stderr_line(
          [](std::string_view line) {
            return line.find("Listening on ") != std::string_view::npos;
          },
          kPatience)) {
    ADD_FAILURE() << "no \"Listening on\" record; stderr:\n" << service.process->stderr_text();
    return std::nullopt;
  }
  return service;
}

}  // namespace varnok::testing
