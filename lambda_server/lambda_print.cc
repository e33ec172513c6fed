// Parsing LAMBDA_PRINT.
#include "lambda_server/lambda_print.h"

#include "lambda_server/switch_setting.h"

namespace varnok::lambda_server {
namespace {

// Binds the variable's name and the wording of its two states to the shared switch helpers, so a
// given text and the environment are judged under the same name and meanings.
constexpr std::string_view kVariable = "LAMBDA_PRINT";
constexpr SwitchMeaning kMeaning{.on = "print writes log records",
                                 .off = "print output is dropped"};

}  // namespace

absl::StatusOr<bool> parse_lambda_print(std::string_view text) {
  return parse_switch(kVariable, text, kMeaning);
}

absl::StatusOr<bool> read_lambda_print() { return read_switch(kVariable, kMeaning); }

}  // namespace varnok::lambda_server
