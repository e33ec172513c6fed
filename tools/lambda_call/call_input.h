// The command line's inputs of varnok-lambda-call: the deadline and where the event comes from.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "absl/status/statusor.h"

namespace varnok::lambda_call {

// "5s", "500ms", "2m", "1.5s": a positive duration with a unit (ms, s, m).
absl::StatusOr<std::chrono::milliseconds> parse_timeout(const std::string& text);

// The event JSON argument: "@FILE" reads FILE, "-" reads standard input, anything else is
// the JSON text itself. NOT_FOUND when the file or standard input cannot be read.
absl::StatusOr<std::string> read_event_argument(const std::string& argument);

// The bytes of FILE ("-": standard input).
absl::StatusOr<std::string> read_input_file(const std::string& path);

}  // namespace varnok::lambda_call
