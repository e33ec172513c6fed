// A child process for integration tests: started with a chosen environment,
// its standard output and error captured, killed when the object goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"

namespace varnok::testing {

struct ProcessOptions {
  std::string path;
  std::vector<std::string> args;  // without the program name
  // Changes to the inherited environment: a value sets the variable,
  // std::nullopt removes it.
  std::map<std::string, std::optional<std::string>> env;
  // Connects standard error to a pseudo terminal instead of a pipe.
  bool stderr_is_terminal = false;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited
  std::optional<int> signal;  // set when a signal ended it
};

class Process {
 public:
  static absl::StatusOr<std::unique_ptr<Process>> spawn(ProcessOptions options);

  // Kills the process (SIGKILL) if it still runs, and reaps it.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // The first standard error line (of all read so far, then of those still to
  // come) that satisfies `match`; std::nullopt when `timeout` passes or the
  // stream ends first.
  std::optional<std::string> wait_for_stderr_line(
      const std::function<bool(std::string_view line)>& match, std::chrono::milliseconds timeout);

  // Waits for the process to end, reading both streams to their end meanwhile.
  std::optional<ExitStatus> wait_for_exit(std::chrono::milliseconds timeout);

  // Everything read so far.
  const std::vector<std::string>& stderr_lines() const { return stderr_lines_; }
  const std::string& stdout_text() const { return stdout_; }
  // Standard error as read so far, lines joined with "\n" (for failure messages).
  std::string stderr_text() const;

  // TCP ports on which the process listens (IPv4 and IPv6), from /proc.
  std::vector<int> listening_ports() const;
  // Polls listening_ports() until one shows up.
  std::optional<int> wait_for_listening_port(std::chrono::milliseconds timeout) const;

  void send_signal(int signal_number);

 private:
  Process() = default;
  // Reads whatever is available within `deadline`; false once nothing more can come.
  bool pump(std::chrono::steady_clock::time_point deadline);
  bool try_reap(bool block);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::string stdout_;
  std::string stderr_partial_;
  std::vector<std::string> stderr_lines_;
  std::optional<ExitStatus> exit_status_;
};

// Path of a program built by this project (VARNOK_BIN_DIR, else "build/bin").
std::string built_program(std::string_view name);

// Whether process `pid` still runs: a zombie left for whoever reaps orphans does not.
bool process_running(int pid);

}  // namespace varnok::testing
