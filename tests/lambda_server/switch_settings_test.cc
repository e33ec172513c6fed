// LAMBDA_PRINT and LAMBDA_STATE_SNAPSHOTS take 1 or 0; anything else stops start-up with a
// message naming the variable, the value and what each value does.
#include <gtest/gtest.h>

#include <string>

#include "lambda_server/lambda_print.h"
#include "lambda_server/state_snapshots.h"

namespace varnok::lambda_server {
namespace {

struct SwitchCase {
  std::string variable;
  absl::StatusOr<bool> (*parse)(std::string_view);
  std::string expected;  // the error text after the quoted value
};

const SwitchCase kSwitches[] = {
    {"LAMBDA_PRINT", parse_lambda_print,
     " is not valid: expected 1 (print writes log records) or 0 (print output is dropped)"},
    {"LAMBDA_STATE_SNAPSHOTS", parse_state_snapshots,
     " is not valid: expected 1 (states are restored from an image of the environment) or 0 "
     "(every call builds its state)"},
};

TEST(SwitchSettingsTest, OneSwitchesOnZeroOff) {
  for (const SwitchCase& setting : kSwitches) {
    SCOPED_TRACE(setting.variable);
    ASSERT_TRUE(setting.parse("1").ok());
    EXPECT_TRUE(*setting.parse("1"));
    ASSERT_TRUE(setting.parse("0").ok());
    EXPECT_FALSE(*setting.parse("0"));
  }
}

TEST(SwitchSettingsTest, OtherTextsAreRefused) {
  for (const SwitchCase& setting : kSwitches) {
    for (const std::string text : {"", "yes", "true", "on", " 1", "1 ", "01", "2"}) {
      SCOPED_TRACE(setting.variable + "=" + text);
      absl::StatusOr<bool> parsed = setting.parse(text);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(parsed.status().message(),
                setting.variable + " \"" + text + "\"" + setting.expected);
    }
  }
}

}  // namespace
}  // namespace varnok::lambda_server
