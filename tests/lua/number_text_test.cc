// Number texts: plain (print, top-level JSON) and nested JSON forms.
#include "varnok/lua/number_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "varnok/testing/case_name.h"

namespace varnok::lua {
namespace {

// One double with its two expected texts. The plain form writes out all digits without an
// exponent; the JSON form may use one.
struct NumberCase {
  const char* name;
  double value;
  const char* plain;
  const char* json;  // nullptr: no JSON form (written as null by the encoder)
};

// Makes GoogleTest show the row's name instead of the object's raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberTextTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextTest, Formats) {
  const NumberCase& c = GetParam();
  EXPECT_EQ(format_plain_number(c.value), c.plain);
  // Rows for NaN and the infinities check the plain form alone; append_json_number is not called
  // for them.
  if (c.json != nullptr) {
    std::string json;
    append_json_number(json, c.value);
    EXPECT_EQ(json, c.json);
  }
}

// The largest double has 309 digits before the point: 17 significant ones and 292 zeros.
const std::string kMaxDoublePlain = "17976931348623157" + std::string(292, '0');
// 5e-324 has its 5 in decimal place 324, after 323 zeros.
const std::string kMinSubnormalPlain = "0." + std::string(323, '0') + "5";

// The rows sit on both sides of each switch of form. Small values: JSON keeps 0.00001 but writes
// 1e-6. Large integers: JSON writes all digits up to 2^63 - 1024, the largest double below 2^63,
// and uses an exponent from 2^63 on. On the negative side -2^63 itself still gets its exact
// digits, while plain 2^63 is rounded to 9223372036854776000. Negative zero loses its sign in both
// forms.
INSTANTIATE_TEST_SUITE_P(
    Numbers, NumberTextTest,
    ::testing::Values(
        NumberCase{"zero", 0.0, "0", "0"}, NumberCase{"negative_zero", -0.0, "0", "0"},
        NumberCase{"three", 3.0, "3", "3"}, NumberCase{"negative", -42.0, "-42", "-42"},
        NumberCase{"half", 0.5, "0.5", "0.5"}, NumberCase{"tenth", 0.1, "0.1", "0.1"},
        NumberCase{"sum", 0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        NumberCase{"third", 1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
        NumberCase{"negative_fraction", -1234.5678, "-1234.5678", "-1234.5678"},
        NumberCase{"e21", 1e21, "1000000000000000000000", "1e21"},
        NumberCase{"e_minus_5", 1e-5, "0.00001", "0.00001"},
        NumberCase{"e_minus_6", 1e-6, "0.000001", "1e-6"},
        NumberCase{"e_minus_7", 1e-7, "0.0000001", "1e-7"},
        NumberCase{"small_digits", 1.5e-7, "0.00000015", "1.5e-7"},
        NumberCase{"negative_small", -2.5e-10, "-0.00000000025", "-2.5e-10"},
        NumberCase{"large_fraction", 1234567890123.25, "1234567890123.25", "1234567890123.25"},
        NumberCase{"two_pow_53_plus", 9007199254740994.0, "9007199254740994", "9007199254740994"},
        NumberCase{"largest_below_2_63", 0x1.fffffffffffffp62, "9223372036854774784",
                   "9223372036854774784"},
        NumberCase{"two_pow_63", 0x1p63, "9223372036854776000", "9.223372036854776e18"},
        NumberCase{"minus_two_pow_63", -0x1p63, "-9223372036854775808", "-9223372036854775808"},
        NumberCase{"below_minus_two_pow_63", -0x1p64, "-18446744073709552000",
                   "-1.8446744073709552e19"},
        NumberCase{"nan", std::nan(""), "NaN", nullptr},
        NumberCase{"inf", std::numeric_limits<double>::infinity(), "inf", nullptr},
        NumberCase{"minus_inf", -std::numeric_limits<double>::infinity(), "-inf", nullptr}),
    testing::CaseName());

// Checks the longest plain texts at both ends of the range, where a buffer sized for ordinary
// numbers would not do; the JSON forms of the same values stay short.
TEST(NumberTextExtremes, FullLengthTexts) {
  EXPECT_EQ(format_plain_number(1.7976931348623157e308), kMaxDoublePlain);
  EXPECT_EQ(format_plain_number(5e-324), kMinSubnormalPlain);
  // 1.5e300 has 301 digits: 15 and then 299 zeros.
  EXPECT_EQ(format_plain_number(1.5e300), "15" + std::string(299, '0'));
  std::string json;
  append_json_number(json, 1.7976931348623157e308);
  EXPECT_EQ(json, "1.7976931348623157e308");
  // append_json_number adds to what the string holds, so it is emptied between values.
  json.clear();
  append_json_number(json, 5e-324);
  EXPECT_EQ(json, "5e-324");
  json.clear();
  append_json_number(json, 1.5e300);
  EXPECT_EQ(json, "1.5e300");
}

}  // namespace
}  // namespace varnok::lua
