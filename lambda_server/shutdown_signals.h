// SIGTERM and SIGINT taken by a thread of their own, for the drain; without a drain the
// process keeps their default action and never makes this object.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// Until drain_from_now_on(), a signal ends the process at once, by the signal's default
// action: start-up has nothing to drain. Afterwards the first signal is handed to
// wait_for_first(), and every later one ends the process at once.
//
// Blocked signals are inherited: the processes that scripts start (os.execute, io.popen)
// begin with SIGTERM and SIGINT blocked.
class ShutdownSignals {
 public:
  // Blocks SIGTERM and SIGINT in the calling thread, and so in every thread it starts later,
  // and starts the thread that takes them. Call it before any other thread exists: a thread
  // started earlier would take the signal with its default action.
  static absl::StatusOr<std::unique_ptr<ShutdownSignals>> start();
  // Stops the taking thread. The signals stay blocked.
  ~ShutdownSignals();
  ShutdownSignals(const ShutdownSignals&) = delete;
  ShutdownSignals& operator=(const ShutdownSignals&) = delete;

  void drain_from_now_on();
  // Blocks until the first signal after drain_from_now_on(); returns its number.
  int wait_for_first();

 private:
  ShutdownSignals(int signal_fd, int stop_fd);
  void run();
  void handle(int signal_number);

  const int signal_fd_;
  const int stop_fd_;
  std::mutex mutex_;
  std::condition_variable received_;
  bool draining_ = false;
  std::optional<int> first_;
  std::thread thread_;
};

// "SIGTERM", "SIGINT", or the number.
std::string signal_name(int signal_number);

}  // namespace varnok::lambda_server
