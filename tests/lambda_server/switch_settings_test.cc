// LAMBDA_PRINT and LAMBDA_STATE_SNAPSHOTS take 1 or 0; anything else stops start-up with a
// message naming the variable, the value and what each value does.
#include <gtest/gtest.h>

#include <string>

#include "lambda_server/switch_setting.h"

namespace varnok::lambda_server {
namespace {

struct SwitchCase {
  const SwitchSetting& setting;
  std::string expected;  // the error text after the quoted value
};

const SwitchCase kSwitches[] = {
    {kLambdaPrint,
     " is not valid: expected 1 (print writes log records) or 0 (print output is dropped)"},
    {kStateSnapshots,
     " is not valid: expected 1 (states are restored from an image of the environment) or 0 "
     "(every call builds its state)"},
};

TEST(SwitchSettingsTest, OneSwitchesOnZeroOff) {
  for (const SwitchCase& c : kSwitches) {
    const std::string variable(c.setting.variable);
    SCOPED_TRACE(variable);
    ASSERT_TRUE(parse_switch(c.setting, "1").ok());
    EXPECT_TRUE(*parse_switch(c.setting, "1"));
    ASSERT_TRUE(parse_switch(c.setting, "0").ok());
    EXPECT_FALSE(*parse_switch(c.setting, "0"));
  }
}

TEST(SwitchSettingsTest, OtherTextsAreRefused) {
  for (const SwitchCase& c : kSwitches) {
    for (const std::string text : {"", "yes", "true", "on", " 1", "1 ", "01", "2"}) {
      const std::string variable(c.setting.variable);
      SCOPED_TRACE(variable + "=" + text);
      absl::StatusOr<bool> parsed = parse_switch(c.setting, text);
      ASSERT_FALSE(parsed.ok());
      EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(parsed.status().message(), variable + " \"" + text + "\"" + c.expected);
    }
  }
}

}  // namespace
}  // namespace varnok::lambda_server
