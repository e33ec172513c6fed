// LAMBDA_MEMORY_LIMIT and LAMBDA_TIMEOUT: the optional caps on one RunLambda call.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

struct CallLimits {
  // Bytes one call's Lua state may hold; 0: no cap.
  size_t memory_limit = 0;
  // How long one call may run when its caller allows longer (or set no
  // deadline); nullopt: no cap.
  std::optional<std::chrono::milliseconds> timeout;
};

// Decimal digits with an optional suffix K, M or G (or k, m, g) for 1024,
// 1024^2 and 1024^3 bytes; "0" means no cap. Anything else, and values that do
// not fit, fail with INVALID_ARGUMENT naming the variable and the value.
absl::StatusOr<size_t> parse_memory_limit(std::string_view text);

// Decimal digits with a unit: "ms", "s" or "m" (minutes), such as "30s" or
// "500ms". Anything else fails with INVALID_ARGUMENT naming `variable` and the
// value. The one syntax of every duration setting.
absl::StatusOr<std::chrono::milliseconds> parse_duration(std::string_view text,
                                                         std::string_view variable);

// LAMBDA_TIMEOUT's value: a duration as above; "0" with any unit means no cap.
absl::StatusOr<std::optional<std::chrono::milliseconds>> parse_timeout(std::string_view text);

// Reads both from the environment (unset: no cap).
absl::StatusOr<CallLimits> read_call_limits();

// When a call must end: its caller's deadline, or `timeout` from `now` when
// that comes first.
std::chrono::system_clock::time_point call_deadline(
    std::chrono::system_clock::time_point caller_deadline,
    std::optional<std::chrono::milliseconds> timeout,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace varnok::lambda_server
