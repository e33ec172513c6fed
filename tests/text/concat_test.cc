// Tests of concatenation over text and integers.
#include "varnok/text/concat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace varnok::text {
namespace {

TEST(ConcatTest, JoinsTextOfEveryKind) {
  const std::string owned = "owned";
  const std::string_view view = "view";
  EXPECT_EQ(concat(owned, "-", view, "-literal"), "owned-view-literal");
  EXPECT_EQ(concat(), "");
}

TEST(ConcatTest, WritesIntegersInDecimal) {
  EXPECT_EQ(concat("n=", 42, " size=", size_t{4194305}, " low=", -7), "n=42 size=4194305 low=-7");
  EXPECT_EQ(concat(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(concat(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  // Small integer types are numbers, not characters.
  EXPECT_EQ(concat(uint8_t{65}), "65");
}

// Text that contains NUL bytes keeps them: the length comes from the view, not a terminator.
TEST(ConcatTest, KeepsEmbeddedNulBytes) {
  const std::string_view with_nul("a\0b", 3);
  EXPECT_EQ(concat(with_nul, "c"), std::string("a\0bc", 4));
}

}  // namespace
}  // namespace varnok::text
