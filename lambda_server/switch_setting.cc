#include "lambda_server/switch_setting.h"

#include <optional>
#include <string>

#include "varnok/settings/environment.h"

namespace varnok::lambda_server {

absl::StatusOr<bool> parse_switch(const SwitchSetting& setting, std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  std::string message(setting.variable);
  message.append(" \"").append(text).append("\" is not valid: expected 1 (");
  message.append(setting.on).append(") or 0 (").append(setting.off).append(")");
  return absl::InvalidArgumentError(message);
}

absl::StatusOr<bool> read_switch(const SwitchSetting& setting) {
  std::optional<std::string> text = settings::env_value(setting.variable);
  if (!text) return false;
  return parse_switch(setting, *text);
}

}  // namespace varnok::lambda_server
