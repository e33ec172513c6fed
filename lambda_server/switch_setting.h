// Settings that a variable switches on with "1" and off with "0" or by being unset.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// What each value does, for the error text of a value that is neither.
struct SwitchMeaning {
  std::string_view on;
  std::string_view off;
};

// "1": true, "0": false. Anything else, the empty text included, fails with
// INVALID_ARGUMENT naming the variable and the value, as the other settings do.
absl::StatusOr<bool> parse_switch(std::string_view variable, std::string_view text,
                                  const SwitchMeaning& meaning);

// Reads `variable` from the environment; unset: off.
absl::StatusOr<bool> read_switch(std::string_view variable, const SwitchMeaning& meaning);

}  // namespace varnok::lambda_server
