// Captures the process-wide log (every level, no timestamps) for one test.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lambda_server/logger_setup.h"
#include "varnok/logging/log.h"

namespace varnok::testing {

class LogCapture {
 public:
  LogCapture() {
    log::Options options;
    options.max_level = log::Level::kTrace;
    options.timestamps = false;
    options.target_prefix = std::string(lambda_server::kLogTarget);
    log::install(options, [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      if (line.ends_with('\n')) line.remove_suffix(1);
      lines_.emplace_back(line);
    });
  }
  // Later records go nowhere.
  ~LogCapture() {
    log::install(log::Options{}, [](std::string_view) {});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A line as the capture holds it: "[LEVEL target] message key=value...".
inline std::string pipeline_line(log::Level level, std::string_view message_and_fields) {
  return "[" + std::string(log::level_name(level)) + " varnok_lambda_server::v1::run_lambda] " +
         std::string(message_and_fields);
}

}  // namespace varnok::testing
