// Log records of the RunLambda pipeline, all under one target.
#pragma once

#include <string>
#include <string_view>

#include "absl/strings/string_view.h"
#include "varnok/logging/log.h"

namespace varnok::lambda_server::v1 {

inline constexpr std::string_view kRunLambdaTarget = "varnok_lambda_server::v1::run_lambda";

inline void log_run_lambda(log::Level level, std::string_view message) {
  log::emit(level, kRunLambdaTarget, message);
}

// A failure record: the message plus the error in the field `e`.
inline void log_run_lambda_failure(log::Level level, std::string_view message,
                                   absl::string_view error) {
  log::emit(level, kRunLambdaTarget, message, {{"e", std::string(error)}});
}

}  // namespace varnok::lambda_server::v1
