// Tests of the strict UTF-8 validator.
#include "varnok/wire/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "wire_bytes.h"

namespace varnok::wire {
namespace {

using testing::bytes;

// Checks the validator against a table of named byte sequences, most of them on either side of a
// limit of the encoding. Each case runs through one parameterised test three times: alone, behind
// ASCII and in front of ASCII. The surrounding text is valid, so the expected answer is the same
// in all three runs.
struct Utf8Case {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters,
  // digits or underscores.
  std::string name;
  std::string text;
  bool valid;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const Utf8Case& c, std::ostream* out) { *out << c.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validates) {
  EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid);
  // The same sequence behind a long ASCII run, so the word-at-a-time path hands over to the
  // byte path at an arbitrary offset.
  EXPECT_EQ(is_valid_utf8(std::string(13, 'x') + GetParam().text), GetParam().valid);
  // With text behind it, a truncated sequence no longer ends at the end of input: after C3 the
  // validator meets 'y' where a continuation byte belongs.
  EXPECT_EQ(is_valid_utf8(GetParam().text + std::string(9, 'y')), GetParam().valid);
}

// Neighbouring cases differ by one code point: ED 9F BF is U+D7FF and valid, ED A0 80 would be the
// surrogate U+D800; F4 8F BF BF is U+10FFFF, F4 90 80 80 would be U+110000. The "Nul" case gives
// its length, since a plain literal would end at the zero byte.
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
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace varnok::wire
