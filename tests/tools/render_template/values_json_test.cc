// JSON values become the template values a script's table would become; what the parser or
// the conversion refuses comes back with its message.
#include "values_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::render_template {
namespace {

using gotemplate::NumberKind;
using gotemplate::Value;
using varnok::testing::StatusIs;

// These tests pass JSON text straight to values_from_json and look at the Value or the status it
// returns, without rendering a template. Accepted input is first asserted to be ok, because the
// result holds no value otherwise, and is then read through the typed accessors. Refused inputs
// form a table run by the Refused suite, and the nesting depth is tried on both sides of its
// limit.
TEST(ValuesJson, ObjectsBecomeMapsAndNumbersFollowTheScriptRule) {
  const auto v = values_from_json(
      R"({"name":"web","n":3,"neg":-3,"whole":3.0,"ratio":0.5,"big":1e300,"on":true,"off":false,
          "nested":{"deep":{"x":"y"}},"u":"h\u00e9"})");
  ASSERT_TRUE(v.ok()) << v.status();
  const auto& m = v->as_map();
  EXPECT_EQ(m.at("name").as_string(), "web");
  EXPECT_EQ(m.at("n").number_kind(), NumberKind::kUnsigned);
  EXPECT_EQ(m.at("n").as_unsigned(), 3u);
  EXPECT_EQ(m.at("neg").number_kind(), NumberKind::kSigned);
  EXPECT_EQ(m.at("neg").as_signed(), -3);
  // 3.0 is whole, so it gets the same kind as 3: the kind follows the number's value, not its
  // spelling.
  EXPECT_EQ(m.at("whole").number_kind(), NumberKind::kUnsigned);
  EXPECT_EQ(m.at("ratio").number_kind(), NumberKind::kDouble);
  // 1e300 is whole too, but far beyond any 64-bit integer, so it stays a double.
  EXPECT_EQ(m.at("big").number_kind(), NumberKind::kDouble);
  EXPECT_TRUE(m.at("on").as_bool());
  EXPECT_FALSE(m.at("off").as_bool());
  EXPECT_EQ(m.at("nested").as_map().at("deep").as_map().at("x").as_string(), "y");
  // The raw literal hands the escape to the JSON parser undecoded, and U+00E9 comes back as its
  // two UTF-8 bytes.
  EXPECT_EQ(m.at("u").as_string(), "h\xC3\xA9");
}

TEST(ValuesJson, LaterDuplicateKeyWins) {
  const auto v = values_from_json(R"({"a":1,"a":"two"})");
  ASSERT_TRUE(v.ok());
  // The later value replaces the earlier one even though its type differs, text after a number.
  EXPECT_EQ(v->as_map().at("a").as_string(), "two");
}

struct RefusedCase {
  std::string json;
  std::string message_part;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.json; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

// Refusals by the parser and by the conversion must carry the same status code; only the text
// tells them apart.
TEST_P(Refused, WithAClearMessage) {
  const auto v = values_from_json(GetParam().json);
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v, StatusIs(absl::StatusCode::kInvalidArgument,
                          ::testing::HasSubstr(GetParam().message_part)));
}

constexpr char kUnsupported[] = "runtime error: Unsupported datatype in service instance";
constexpr char kNotATable[] = "runtime error: Expected a service instance table";

// Columns count from 1: the cut-off object is five characters long, so its missing value is
// expected at column 6, and empty input fails at column 1. The byte FF never occurs in UTF-8. The
// 100000 open brackets must come back as an error and not exhaust the stack.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Refused,
    ::testing::Values(RefusedCase{R"({"a":null})", kUnsupported},
                      RefusedCase{R"({"a":{"list":[1,null]}})", kUnsupported},
                      RefusedCase{R"("text")", kNotATable}, RefusedCase{"3", kNotATable},
                      RefusedCase{"null", kNotATable},
                      RefusedCase{R"({"a":)", "expected a value at line 1 column 6"},
                      RefusedCase{"", "expected a value at line 1 column 1"},
                      RefusedCase{"{\"a\":\"\xFF\"}", "invalid UTF-8 in a string"},
                      RefusedCase{std::string(100000, '[') + std::string(100000, ']'),
                                  "nested more than 127 levels deep"}),
    varnok::testing::ShortCaseName());

// The nesting a lambda's event may have, and no more.
TEST(ValuesJson, NestingIsLimitedAsForEvents) {
  // Only objects count as levels, not the number inside: nested(2) gives {"a":{"a":1}}.
  const auto nested = [](int levels) {
    std::string json;
    for (int i = 0; i < levels; ++i) json += "{\"a\":";
    return json + "1" + std::string(levels, '}');
  };
  const auto deepest = values_from_json(nested(127));
  ASSERT_TRUE(deepest.ok()) << deepest.status();
  // One level more than the accepted 127 is enough to be refused, which pins the limit exactly.
  const auto v = values_from_json(nested(128));
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.status().message(), ::testing::HasSubstr("nested more than 127 levels deep"));
}

}  // namespace
}  // namespace varnok::render_template
