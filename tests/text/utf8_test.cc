// Tests of the strict UTF-8 validator and of where it reports the first bad byte.
#include "varnok/text/utf8.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>

#include "varnok/testing/case_name.h"

namespace varnok::text {
namespace {

// Taking unsigned char lets the cases list values above 0x7F without a narrowing error; the bytes
// are stored unchanged.
std::string bytes(std::initializer_list<unsigned char> values) {
  return std::string(values.begin(), values.end());
}

struct Utf8Case {
  std::string name;
  std::string text;
  bool valid;
};

// Without this, gtest would print the raw bytes of a case, many of which are not printable text.
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

// A verdict must not depend on what surrounds the sequence, so each case is checked alone, after
// ASCII and before ASCII.
TEST_P(Utf8Test, Validates) {
  EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
  // The same sequence behind a long ASCII run, so the word-at-a-time path hands over to the
  // byte path at an arbitrary offset.
  EXPECT_EQ(is_valid_utf8(std::string(13, 'x') + GetParam().text), GetParam().valid);
  // Trailing ASCII gives a truncated sequence more bytes to read, none of them a continuation
  // byte: C3 followed by 'y' must stay as invalid as C3 at the end of the text.
  EXPECT_EQ(is_valid_utf8(GetParam().text + std::string(9, 'y')), GetParam().valid);
}

// The cases sit in pairs on both sides of a limit. E0 A0 80 is U+0800, the first code point that
// needs three bytes, while E0 9F BF would spell U+07FF in three bytes where two are enough, so it
// is overlong. Likewise F4 8F BF BF is U+10FFFF, the last code point, and F4 90 80 80 would be one
// past it.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Test,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "hello, world", true},
                      Utf8Case{"Nul", std::string("a\0b", 3), true},
                      Utf8Case{"TwoByteMin", bytes({0xC2, 0x80}), true},
                      Utf8Case{"TwoByteMax", bytes({0xDF, 0xBF}), true},
                      Utf8Case{"ThreeByteMin", bytes({0xE0, 0xA0, 0x80}), true},
                      Utf8Case{"BeforeSurrogates", bytes({0xED, 0x9F, 0xBF}), true},
                      Utf8Case{"AfterSurrogates", bytes({0xEE, 0x80, 0x80}), true},
                      Utf8Case{"BmpMax", bytes({0xEF, 0xBF, 0xBF}), true},
                      Utf8Case{"FourByteMin", bytes({0xF0, 0x90, 0x80, 0x80}), true},
                      Utf8Case{"MaxCodePoint", bytes({0xF4, 0x8F, 0xBF, 0xBF}), true},
                      Utf8Case{"MixedText", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80",
                               true},
                      Utf8Case{"LoneContinuation", bytes({0x80}), false},
                      Utf8Case{"OverlongC0", bytes({0xC0, 0x80}), false},
                      Utf8Case{"OverlongC1", bytes({0xC1, 0xBF}), false},
                      Utf8Case{"OverlongThreeByte", bytes({0xE0, 0x9F, 0xBF}), false},
                      Utf8Case{"OverlongFourByte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), false},
                      Utf8Case{"SurrogateLow", bytes({0xED, 0xA0, 0x80}), false},
                      Utf8Case{"SurrogateHigh", bytes({0xED, 0xBF, 0xBF}), false},
                      Utf8Case{"AboveMaxCodePoint", bytes({0xF4, 0x90, 0x80, 0x80}), false},
                      Utf8Case{"LeadF5", bytes({0xF5, 0x80, 0x80, 0x80}), false},
                      Utf8Case{"LeadFF", bytes({0xFF}), false},
                      Utf8Case{"TruncatedTwoByte", bytes({0xC3}), false},
                      Utf8Case{"TruncatedThreeByte", bytes({0xE2, 0x82}), false},
                      Utf8Case{"TruncatedFourByte", bytes({0xF0, 0x9F, 0x98}), false},
                      Utf8Case{"BadSecondByte", bytes({0xC3, 0x28}), false},
                      Utf8Case{"BadThirdByte", bytes({0xE2, 0x82, 0x28}), false},
                      Utf8Case{"BadFourthByte", bytes({0xF0, 0x9F, 0x98, 0x28}), false},
                      Utf8Case{"AsciiAfterLead", bytes({0xE2, 'a', 'b'}), false}),
    varnok::testing::CaseName());

struct OffsetCase {
  std::string name;
  std::string text;
  // No value means that the whole text is valid.
  std::optional<size_t> offset;
};

void PrintTo(const OffsetCase& c, std::ostream* out) { *out << c.name; }

class FirstInvalidTest : public ::testing::TestWithParam<OffsetCase> {};

// The offset names the sequence's first byte, not the byte where the fault shows.
TEST_P(FirstInvalidTest, PointsAtTheStartOfTheBadSequence) {
  EXPECT_EQ(find_invalid_utf8(GetParam().text), GetParam().offset);
}

// In BadThirdByte the first character fills offsets 0 and 1, the bad sequence starts at 2 and the
// wrong byte is at 4; the answer is 2. FirstOfTwoFaults has faults at 1 and 4 and expects the
// earlier one. Its literal is split because a 'b' straight after \x80 would be read as another hex
// digit.
INSTANTIATE_TEST_SUITE_P(Table, FirstInvalidTest,
                         ::testing::Values(OffsetCase{"Valid", "caf\xC3\xA9", std::nullopt},
                                           OffsetCase{"StrayByteAfterAsciiWord", "0123456789\xFF",
                                                      10},
                                           OffsetCase{"TruncatedAtTheEnd", "ab\xE2\x82", 2},
                                           OffsetCase{"BadThirdByte", "\xC3\xA9\xE2\x82(", 2},
                                           OffsetCase{"FirstOfTwoFaults",
                                                      "a\xC0\x80"
                                                      "b\xFF",
                                                      1}),
                         varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::text
