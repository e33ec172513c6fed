// Reads the service's configuration variables from the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::lambda_server {

inline constexpr std::string_view kDefaultStoreUrl = "http://127.0.0.1:3001";
inline constexpr std::string_view kDefaultPort = "3002";

// The variable's value, or `fallback` when it is unset or not valid UTF-8. A
// set but empty variable is returned unchanged: it fails later, visibly.
std::string env_or_default(const char* name, std::string_view fallback);

// The variable's value, or nothing when it is unset or not valid UTF-8 (the
// same rule, for a setting whose default is "off").
std::optional<std::string> env_value(const char* name);

}  // namespace varnok::lambda_server
