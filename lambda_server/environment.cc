// Environment lookup with the service's fallback rule.
#include "lambda_server/environment.h"

#include <cstdlib>

#include "varnok/text/utf8.h"

namespace varnok::lambda_server {

// Looks variables up with getenv and treats text that is not valid UTF-8 as unset; env_or_default
// builds on env_value, so both share one rule.
std::string env_or_default(const char* name, std::string_view fallback) {
  return env_value(name).value_or(std::string(fallback));
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

}  // namespace varnok::lambda_server
