// LAMBDA_STATE_SNAPSHOTS: whether each call's Lua state is restored from an image of the
// script environment, built once per slot, instead of being built for the call.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// "1": states are restored in slots (lua_preload::LambdaStates); "0": every call builds its
// state. Anything else, the empty text included, fails with INVALID_ARGUMENT naming the
// variable and the value, as the other settings do.
absl::StatusOr<bool> parse_state_snapshots(std::string_view text);

// Reads it from the environment; unset: off, so that by default nothing outlives a call.
absl::StatusOr<bool> read_state_snapshots();

}  // namespace varnok::lambda_server
