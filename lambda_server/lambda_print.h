// LAMBDA_PRINT: whether the scripts' `print` writes log records.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// "1": print writes an INFO record per call (target common::lua_preload, with the lambda id);
// "0": its text is dropped. Anything else, the empty text included, fails with
// INVALID_ARGUMENT naming the variable and the value, as the other settings do.
absl::StatusOr<bool> parse_lambda_print(std::string_view text);

// Reads it from the environment; unset: off.
absl::StatusOr<bool> read_lambda_print();

}  // namespace varnok::lambda_server
