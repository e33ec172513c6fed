// Parsing LAMBDA_PRINT.
#include "lambda_server/lambda_print.h"

#include <optional>
#include <string>

#include "varnok/settings/environment.h"

namespace varnok::lambda_server {
namespace {

constexpr const char* kVariable = "LAMBDA_PRINT";

}  // namespace

absl::StatusOr<bool> parse_lambda_print(std::string_view text) {
  if (text == "1") return true;
  if (text == "0") return false;
  return absl::InvalidArgumentError(std::string(kVariable) + " \"" + std::string(text) +
                                    "\" is not valid: expected 1 (print writes log records) "
                                    "or 0 (print output is dropped)");
}

absl::StatusOr<bool> read_lambda_print() {
  std::optional<std::string> text = settings::env_value(kVariable);
  if (!text) return false;
  return parse_lambda_print(*text);
}

}  // namespace varnok::lambda_server
