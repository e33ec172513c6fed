// Settings that a variable switches on with "1" and off with "0" or by being unset.
#pragma once

#include <string_view>

#include "absl/status/statusor.h"

namespace varnok::lambda_server {

// A variable and what each of its values does, for the error text of a value that is neither.
struct SwitchSetting {
  const char* variable;
  std::string_view on;
  std::string_view off;
};

// Each `print` of a script writes an INFO record (target common::lua_preload, with the lambda
// id); off, its text is dropped.
inline constexpr SwitchSetting kLambdaPrint{
    .variable = "LAMBDA_PRINT", .on = "print writes log records", .off = "print output is dropped"};

// Each call's Lua state is restored in a slot from an image of the script environment
// (lua_preload::LambdaStates); off, every call builds its state, so that by default nothing
// outlives a call.
inline constexpr SwitchSetting kStateSnapshots{
    .variable = "LAMBDA_STATE_SNAPSHOTS",
    .on = "states are restored from an image of the environment",
    .off = "every call builds its state"};

// "1": true, "0": false. Anything else, the empty text included, fails with
// INVALID_ARGUMENT naming the variable and the value, as the other settings do.
absl::StatusOr<bool> parse_switch(const SwitchSetting& setting, std::string_view text);

// Reads the setting's variable from the environment; unset: off.
absl::StatusOr<bool> read_switch(const SwitchSetting& setting);

}  // namespace varnok::lambda_server
