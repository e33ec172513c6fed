// The one reader of the process environment: every configuration variable of the service and
// the tools is read here, once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varnok::settings {

// Which texts of a set variable count as a value.
enum class EnvText {
  kUtf8,      // valid UTF-8 only; any other text reads as unset
  kAnyBytes,  // any bytes: a file path, or a setting whose refusal quotes the text
};

// The variable's value, or nothing when it is unset (or, under kUtf8, not valid UTF-8). A set
// but empty variable is returned as "": it fails later, visibly.
std::optional<std::string> env_value(const char* name, EnvText rule = EnvText::kUtf8);

// env_value under kUtf8, or `fallback` when there is none.
std::string env_or_default(const char* name, std::string_view fallback);

}  // namespace varnok::settings
