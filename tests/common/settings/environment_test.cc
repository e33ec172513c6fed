// The environment reader: unset, empty, a value, and text that is not UTF-8 under each rule.
#include "varnok/settings/environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "varnok/testing/case_name.h"

namespace varnok::settings {
namespace {

constexpr const char* kVariable = "VARNOK_SETTINGS_TEST_VARIABLE";

struct EnvCase {
  std::string name;
  std::optional<std::string> set_to;  // nothing: unset
  EnvText rule;
  std::optional<std::string> expected;
};

void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

// Sets or unsets the variable for one case and unsets it afterwards.
class EnvValueTest : public ::testing::TestWithParam<EnvCase> {
 protected:
  void SetUp() override {
    if (GetParam().set_to) {
      ASSERT_EQ(setenv(kVariable, GetParam().set_to->c_str(), 1), 0);
    } else {
      ASSERT_EQ(unsetenv(kVariable), 0);
    }
  }
  void TearDown() override { unsetenv(kVariable); }
};

TEST_P(EnvValueTest, ReadsTheVariableUnderItsRule) {
  EXPECT_EQ(env_value(kVariable, GetParam().rule), GetParam().expected);
}

TEST_P(EnvValueTest, FallsBackOnlyWhenThereIsNoUtf8Value) {
  const std::optional<std::string> utf8 = env_value(kVariable, EnvText::kUtf8);
  EXPECT_EQ(env_or_default(kVariable, "fallback"), utf8.value_or("fallback"));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, EnvValueTest,
    ::testing::Values(EnvCase{"unset_utf8", std::nullopt, EnvText::kUtf8, std::nullopt},
                      EnvCase{"unset_any_bytes", std::nullopt, EnvText::kAnyBytes, std::nullopt},
                      // Empty is a value: the setting that reads it refuses it visibly.
                      EnvCase{"empty_utf8", "", EnvText::kUtf8, ""},
                      EnvCase{"empty_any_bytes", "", EnvText::kAnyBytes, ""},
                      EnvCase{"value_utf8", "30s", EnvText::kUtf8, "30s"},
                      EnvCase{"value_any_bytes", "/etc/ssl/roots.pem", EnvText::kAnyBytes,
                              "/etc/ssl/roots.pem"},
                      EnvCase{"non_ascii_utf8", "caf\xc3\xa9", EnvText::kUtf8, "caf\xc3\xa9"},
                      // Not UTF-8: unset for a text setting, kept byte for byte for a path.
                      EnvCase{"not_utf8_utf8", "a\xff", EnvText::kUtf8, std::nullopt},
                      EnvCase{"not_utf8_any_bytes", "a\xff", EnvText::kAnyBytes, "a\xff"}),
    varnok::testing::CaseName());

TEST(EnvOrDefaultTest, GivesTheFallbackWhenUnset) {
  ASSERT_EQ(unsetenv(kVariable), 0);
  EXPECT_EQ(env_or_default(kVariable, "http://127.0.0.1:3001"), "http://127.0.0.1:3001");
}

}  // namespace
}  // namespace varnok::settings
