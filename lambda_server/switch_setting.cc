#include "lambda_server/switch_setting.h"

#include <optional>
#include <string>

#include "varnok/settings/environment.h"

namespace varnok::lambda_server {

absl::StatusOr<bool> parse_switch(std::string_view variable, std::string_view text,
                                  const SwitchMeaning& meaning) {
  if (text == "1") return true;
  if (text == "0") return false;
  std::string message(variable);
  message.append(" \"").append(text).append("\" is not valid: expected 1 (");
  message.append(meaning.on).append(") or 0 (").append(meaning.off).append(")");
  return absl::InvalidArgumentError(message);
}

absl::StatusOr<bool> read_switch(std::string_view variable, const SwitchMeaning& meaning) {
  std::optional<std::string> text = settings::env_value(std::string(variable).c_str());
  if (!text) return false;
  return parse_switch(variable, *text, meaning);
}

}  // namespace varnok::lambda_server
