// Runs the real varnok-lambda-server binary for tests, with a clean environment.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnok/testing/loopback_socket.h"
#include "varnok/testing/process.h"
#include "varnok/testing/temp_dir.h"

namespace varnok::testing {

// Generous: start-up includes connecting to the Store on a busy machine.
inline constexpr std::chrono::milliseconds kPatience{20000};

using Environment = std::map<std::string, std::optional<std::string>>;

// Starts the binary. STORE_URL, PORT, METRICS_PORT, SSL_CERT_FILE and the log filter
// variables a C++/gRPC user would try are removed from the inherited environment first; `env` then
// sets (or removes) what the test wants.
std::unique_ptr<varnok::testing::Process> start_service(const Environment& env,
                                                        std::vector<std::string> args = {},
                                                        bool stderr_is_terminal = false);

// A running service: started against `store_url` with PORT "0" (and `env`
// besides), waited for until it listens. Fails the calling test (and returns std::nullopt) when it
// does not come up.
struct RunningService {
  std::unique_ptr<varnok::testing::Process> process;
  int port = 0;
  // With METRICS_PORT in `env`: the port of the metrics listener (the gRPC port is the other).
  int metrics_port = 0;
};
// `env` adds to (or removes from) what the service gets.
std::optional<RunningService> start_listening_service(const std::string& store_url,
                                                      std::vector<std::string> args = {},
                                                      Environment env = {});

// A socket bound to 127.0.0.1 on a free port without listening: connections to
// that port are refused for as long as it lives, and no one else takes it.
struct RefusingPort : BoundSocket {
  RefusingPort() : BoundSocket(0) {}
};

// A TCP listener on 0.0.0.0 (no SO_REUSEPORT) that holds a port busy.
struct BusyPort : BoundSocket {
  BusyPort() : BoundSocket(1, htonl(INADDR_ANY)) {}
};

}  // namespace varnok::testing
