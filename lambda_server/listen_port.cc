// Strict decimal port parsing.
#include "lambda_server/listen_port.h"

#include <string>

namespace varnok::lambda_server {

// Folds the digits into a running value from left to right and stops at the first character or
// value that does not fit.
absl::StatusOr<uint16_t> parse_listen_port(std::string_view text, std::string_view variable) {
  auto invalid = [&] {
    return absl::InvalidArgumentError("invalid socket address \"0.0.0.0:" + std::string(text) +
                                      "\": " + std::string(variable) +
                                      " must be a decimal number from 0 to 65535");
  };
  if (text.empty()) return invalid();
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return invalid();
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so value never exceeds 655359 (65535 * 10 + 9), which uint32_t
    // holds however long the text is.
    if (value > 65535) return invalid();
  }
  return static_cast<uint16_t>(value);
}

}  // namespace varnok::lambda_server
