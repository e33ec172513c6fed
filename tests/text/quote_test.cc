// Tests of the debug quote in both styles and of the cut byte quote.
#include "varnok/text/quote.h"

#include <gtest/gtest.h>

#include <string>

#include "varnok/testing/case_name.h"

namespace varnok::text {
namespace {

using namespace std::string_literals;

struct DebugCase {
  const char* name;
  std::string text;
  std::string plain;  // the default style
  std::string full;   // NUL as \0 and the C1 controls spelled out
};

void PrintTo(const DebugCase& c, std::ostream* out) { *out << c.name; }

class DebugQuoteTest : public ::testing::TestWithParam<DebugCase> {};

TEST_P(DebugQuoteTest, QuotesInBothStyles) {
  std::string plain = "prefix:";
  append_debug_quoted(plain, GetParam().text);
  EXPECT_EQ(plain, "prefix:" + GetParam().plain);
  std::string full;
  append_debug_quoted(full, GetParam().text, {.nul_as_backslash_zero = true, .c1_controls = true});
  EXPECT_EQ(full, GetParam().full);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DebugQuoteTest,
    ::testing::Values(DebugCase{"empty", "", R"("")", R"("")"},
                      DebugCase{"quotes_and_backslashes", R"(say "hi" \ bye)",
                                R"("say \"hi\" \\ bye")", R"("say \"hi\" \\ bye")"},
                      DebugCase{"letters_for_common_controls", "a\nb\r\nc\td", R"("a\nb\r\nc\td")",
                                R"("a\nb\r\nc\td")"},
                      DebugCase{"nul", "a\0b"s, R"("a\u{0}b")", R"("a\0b")"},
                      DebugCase{"other_c0_and_del", "\a\x1b\x7f", R"("\u{7}\u{1b}\u{7f}")",
                                R"("\u{7}\u{1b}\u{7f}")"},
                      // Only the plain style keeps a C1 control as its two UTF-8 bytes.
                      DebugCase{"c1_controls", "next\xc2\x85line \xc2\x9f",
                                "\"next\xc2\x85line \xc2\x9f\"", R"("next\u{85}line \u{9f}")"},
                      // U+00A0 starts with the same lead byte as the C1 controls but is no control.
                      DebugCase{"after_c1", "\xc2\xa0", "\"\xc2\xa0\"", "\"\xc2\xa0\""},
                      // A lead byte at the very end has no second byte to look at.
                      DebugCase{"c2_at_end", "x\xc2", "\"x\xc2\"", "\"x\xc2\""},
                      DebugCase{"utf8_kept", "caf\xc3\xa9 \xe2\x82\xac",
                                "\"caf\xc3\xa9 \xe2\x82\xac\"", "\"caf\xc3\xa9 \xe2\x82\xac\""}),
    varnok::testing::CaseName());

struct ByteCase {
  const char* name;
  std::string text;
  size_t max_bytes;
  std::string quoted;
};

void PrintTo(const ByteCase& c, std::ostream* out) { *out << c.name; }

class ByteQuoteTest : public ::testing::TestWithParam<ByteCase> {};

TEST_P(ByteQuoteTest, QuotesAndCuts) {
  EXPECT_EQ(quote_bytes(GetParam().text, GetParam().max_bytes), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ByteQuoteTest,
    ::testing::Values(ByteCase{"plain", "led0", 64, R"("led0")"},
                      ByteCase{"quote_and_backslash", R"(a"b\c)", 64, R"("a\"b\\c")"},
                      ByteCase{"controls_and_high_bytes", "a\n\0\x7f\xc3\xa9"s, 64,
                               R"("a\x0a\x00\x7f\xc3\xa9")"},
                      ByteCase{"exactly_the_limit", "abcd", 4, R"("abcd")"},
                      ByteCase{"over_the_limit", "abcde", 4, R"("abcd...")"},
                      // The cut counts input bytes, so an escape near the end is shown whole.
                      ByteCase{"escape_at_the_cut",
                               "abc\xff"
                               "z",
                               4, R"("abc\xff...")"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::text
