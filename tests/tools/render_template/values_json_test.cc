// JSON values become the template values a script's table would become.
#include "values_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "varnok/testing/case_name.h"

namespace varnok::render_template {
namespace {

using gotemplate::NumberKind;
using gotemplate::Value;

// Turns JSON text into template values with values_from_json and checks the kind and content of
// each result. Accepted input must be an object, which becomes a map whose members are read by
// key. Refused input yields an InvalidArgument status, and the parameterised cases check the part
// of its message that tells the reader what is wrong and where.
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
  // The value decides, not the spelling: 3.0 is whole and not negative, so it gets the same kind
  // as 3.
  EXPECT_EQ(m.at("whole").number_kind(), NumberKind::kUnsigned);
  EXPECT_EQ(m.at("ratio").number_kind(), NumberKind::kDouble);
  // 1e300 has no fraction either, but it is far beyond any 64-bit integer and so stays a double.
  EXPECT_EQ(m.at("big").number_kind(), NumberKind::kDouble);
  EXPECT_TRUE(m.at("on").as_bool());
  EXPECT_FALSE(m.at("off").as_bool());
  EXPECT_EQ(m.at("nested").as_map().at("deep").as_map().at("x").as_string(), "y");
  EXPECT_EQ(m.at("u").as_string(), "h\xC3\xA9");
}

TEST(ValuesJson, LaterDuplicateKeyWins) {
  // The two values differ in type as well, so the later one must replace the earlier one
  // completely.
  const auto v = values_from_json(R"({"a":1,"a":"two"})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->as_map().at("a").as_string(), "two");
}

struct RefusedCase {
  std::string json;
  // Only a part of the message, so a case can leave out details such as the exact byte position.
  std::string message_part;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.json; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithAClearMessage) {
  const auto v = values_from_json(GetParam().json);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(v.status().message(), ::testing::HasSubstr(GetParam().message_part));
}

// For values of an unsupported type the message gives the dotted path, as in a.list for an array
// inside a. The last case nests 100000 arrays and must still end in an ordinary error, here the
// one about the top level.
INSTANTIATE_TEST_SUITE_P(
    Inputs, Refused,
    ::testing::Values(RefusedCase{R"({"a":{"list":[1,2]}})",
                                  "arrays are not supported in values (at a.list)"},
                      RefusedCase{R"({"a":null})", "null is not supported in values (at a)"},
                      RefusedCase{R"([1])", "the values must be a JSON object"},
                      RefusedCase{R"("text")", "the values must be a JSON object"},
                      RefusedCase{R"({"a":)", "invalid JSON at byte"},
                      RefusedCase{"", "invalid JSON at byte 0"},
                      RefusedCase{"{\"a\":\"\xFF\"}", "invalid JSON"},
                      RefusedCase{std::string(100000, '[') + std::string(100000, ']'),
                                  "the values must be a JSON object"}),
    varnok::testing::ShortCaseName());

TEST(ValuesJson, DeepNestingIsRefused) {
  std::string json;
  // Builds 5000 objects inside each other with matching braces. The syntax is valid, so the depth
  // limit of 1000 is the only reason to refuse it.
  for (int i = 0; i < 5000; ++i) json += "{\"a\":";
  json += "1";
  json += std::string(5000, '}');
  const auto v = values_from_json(json);
  ASSERT_FALSE(v.ok());
  EXPECT_THAT(v.status().message(), ::testing::HasSubstr("nested more than 1000 levels"));
}

}  // namespace
}  // namespace varnok::render_template
