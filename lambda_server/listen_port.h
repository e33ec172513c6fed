// PORT: the served TCP port as decimal text.
#pragma once

#include <cstdint>
#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// Decimal digits only (leading zeros allowed, no sign, no blanks), 0 to 65535;
// 0 asks the system for a free port. Other texts fail with INVALID_ARGUMENT,
// naming `variable`, the setting the text came from.
absl::StatusOr<uint16_t> parse_listen_port(std::string_view text,
                                           std::string_view variable = "PORT");

}  // namespace varnok::lambda_server
