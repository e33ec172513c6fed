// Environment lookup with the settings' fallback rule.
#include "varnok/settings/environment.h"

#include <cstdlib>

#include "varnok/text/utf8.h"

namespace varnok::settings {

std::optional<std::string> env_value(const char* name, EnvText rule) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  if (rule == EnvText::kUtf8 && !text::is_valid_utf8(value)) return std::nullopt;
  // Copies the text into an owned string, so later changes to the environment do not affect it.
  return value;
}

std::string env_or_default(const char* name, std::string_view fallback) {
  // A variable set to "" yields "", not `fallback`; invalid UTF-8 yields `fallback`.
  return env_value(name).value_or(std::string(fallback));
}

}  // namespace varnok::settings
