// The value model: construction, the number rule for script numbers, equality, and how
// each kind prints.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "template_test_support.h"
#include "varnok/testing/case_name.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::A;
using varnok::testing::I;
using varnok::testing::M;
using varnok::testing::render;
using varnok::testing::S;
using varnok::testing::U;

// Turns doubles into template values and checks both the number kind chosen and the text printed,
// then checks the factories, equality and copying of Value directly. Each table row passes through
// Value::number and is rendered with {{.}}, so the value under test is the whole data. The plain
// tests share no state and run in any order.
struct NumberCase {
  double input;
  NumberKind kind;
  std::string printed;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NumberCase. Default stream precision shortens the input: both values next to 2^64 show as
// 1.84467e+19.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.input; }

class NumberFromDouble : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFromDouble, IntegralValuesBecomeIntegers) {
  const Value v = Value::number(GetParam().input);
  ASSERT_TRUE(v.is_number());
  EXPECT_EQ(v.number_kind(), GetParam().kind);
  EXPECT_EQ(*render("{{.}}", v), GetParam().printed);
}

// The large rows sit on the edges of the 64-bit ranges. 18446744073709549568 is 2^64 - 2048, the
// largest double below 2^64, and stays unsigned, while 2^64 itself stays a double. Likewise -2^63
// is still signed, but the next double below it is not. Negative zero becomes unsigned 0 and loses
// its sign.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberFromDouble,
    ::testing::Values(
        NumberCase{3, NumberKind::kUnsigned, "3"}, NumberCase{0, NumberKind::kUnsigned, "0"},
        NumberCase{-0.0, NumberKind::kUnsigned, "0"}, NumberCase{-3, NumberKind::kSigned, "-3"},
        NumberCase{2.5, NumberKind::kDouble, "2.5"}, NumberCase{-0.5, NumberKind::kDouble, "-0.5"},
        NumberCase{1e15, NumberKind::kUnsigned, "1000000000000000"},
        NumberCase{9223372036854775808.0, NumberKind::kUnsigned, "9223372036854775808"},
        NumberCase{18446744073709549568.0, NumberKind::kUnsigned, "18446744073709549568"},
        NumberCase{18446744073709551616.0, NumberKind::kDouble, "1.8446744073709552e+19"},
        NumberCase{-9223372036854775808.0, NumberKind::kSigned, "-9223372036854775808"},
        NumberCase{-9223372036854777856.0, NumberKind::kDouble, "-9.223372036854778e+18"},
        NumberCase{1e300, NumberKind::kDouble, "1e+300"},
        NumberCase{std::numeric_limits<double>::infinity(), NumberKind::kDouble, "+Inf"},
        NumberCase{std::nan(""), NumberKind::kDouble, "NaN"}),
    varnok::testing::ShortCaseName());

TEST(Value, KindsAndAccessors) {
  EXPECT_TRUE(Value().is_no_value());
  EXPECT_TRUE(Value::no_value().is_no_value());
  EXPECT_TRUE(Value::nil().is_nil());
  EXPECT_TRUE(Value::boolean(false).is_bool());
  EXPECT_FALSE(Value::boolean(false).as_bool());
  EXPECT_EQ(Value::string("x").as_string(), "x");
  EXPECT_EQ(Value::unsigned_integer(7).as_unsigned(), 7u);
  EXPECT_EQ(Value::signed_integer(-7).as_signed(), -7);
  EXPECT_EQ(Value::floating(0.5).as_double(), 0.5);
  const Value map = Value::map({{"a", Value::string("x")}});
  EXPECT_TRUE(map.is_map());
  EXPECT_EQ(map.as_map().at("a").as_string(), "x");
  const Value object = Value::object({{"A", Value::boolean(true)}});
  EXPECT_TRUE(object.is_object());
  // Objects are read through as_map() too, so only is_object() and is_map() tell the two kinds
  // apart.
  EXPECT_TRUE(object.as_map().at("A").as_bool());
  EXPECT_EQ(Value::array({Value::nil()}).as_array().size(), 1u);
  EXPECT_TRUE(Value::function([](std::span<const Value>) -> absl::StatusOr<Value> {
                return Value();
              }).is_function());
}

TEST(Value, EqualityIsStructural) {
  EXPECT_EQ(M({{"a", A({U(1), S("x")})}}), M({{"a", A({U(1), S("x")})}}));
  EXPECT_NE(M({{"a", U(1)}}), M({{"a", I(1)}}));  // same number, different flavour
  // Kind takes part in equality even when both containers are empty.
  EXPECT_NE(Value::map({}), Value::object({}));
  EXPECT_NE(Value(), Value::nil());
  EXPECT_EQ(Value(), Value::no_value());
}

TEST(Value, CopiesShareContainers) {
  const Value a = A({S("x")});
  const Value b = a;  // NOLINT(performance-unnecessary-copy-initialization)
  // Compares addresses, not contents: a deep copy would still be equal but would fail here.
  EXPECT_EQ(&a.as_array(), &b.as_array());
}

}  // namespace
}  // namespace varnok::gotemplate
