// The Sprig functions: typical and edge arguments, with the results Sprig gives in Go
// (including its quirks: byte-wise initials and nospace, decoder errors as results).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "template_test_support.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::A;
using varnok::testing::B;
using varnok::testing::expect_render;
using varnok::testing::I;
using varnok::testing::render;
using varnok::testing::RenderCase;
using varnok::testing::standard_dot;

// Parameterized tests get the instantiation name as a prefix, as in `Base64/Sprig`, which keeps
// them apart from the plain `TEST(Sprig, ...)` cases below that take no parameter.
class Sprig : public ::testing::TestWithParam<RenderCase> {};
// A case that ends in `true` expects rendering to fail with the given message. Without it, the
// third string is the expected output, even where that output reads like an error.
TEST_P(Sprig, BehavesAsSprig) { expect_render(GetParam()); }

// Decoder errors are ordinary output here, so these cases do not end in `true`. The reported byte
// depends on the failure: `YQ` names the start of the incomplete group (0), `YQ=` the end of the
// input (3), `YQ=x` the first `=` (2), and `YQ==YQ==` the first byte after the padding (4). A
// newline inside the data is skipped.
INSTANTIATE_TEST_SUITE_P(
    Base64, Sprig,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"encode",
         "{{base64encode \"\"}}|{{base64encode \"a\"}}|{{base64encode \"ab\"}}|"
         "{{base64encode \"abc\"}}|{{base64encode \"hello world\"}}",
         "|YQ==|YWI=|YWJj|aGVsbG8gd29ybGQ="},
        {"encode_bytes", "{{base64encode \"\\xff\\xfe\"}}", "//4="},
        {"decode",
         "{{base64decode \"YQ==\"}}|{{base64decode \"YWJj\"}}|{{base64decode \"\"}}|"
         "{{base64decode \"YW\\nJj\"}}",
         "a|abc||abc"},
        {"decode_round_trip", "{{base64encode \"h\xC3\xA9llo\" | base64decode}}", "h\xC3\xA9llo"},
        {"missing_padding", "{{base64decode \"YQ\"}}", "illegal base64 data at input byte 0"},
        {"short_padding", "{{base64decode \"YQ=\"}}", "illegal base64 data at input byte 3"},
        {"wrong_padding", "{{base64decode \"YQ=x\"}}", "illegal base64 data at input byte 2"},
        {"trailing_data", "{{base64decode \"YQ==YQ==\"}}", "illegal base64 data at input byte 4"},
        {"bad_character", "{{base64decode \"YW!j\"}}", "illegal base64 data at input byte 2"},
        {"only_padding", "{{base64decode \"=\"}}", "illegal base64 data at input byte 0"},
    }),
    varnok::testing::CaseName());

// Groups are eight characters long. `MY` is reported at 0, where its group starts, while `MY=====`
// is reported at 7, where the eighth character is absent. Lower case is not folded, and `1` is
// outside the alphabet of A-Z and 2-7.
INSTANTIATE_TEST_SUITE_P(
    Base32, Sprig,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"encode_rfc4648_vectors",
         "{{base32encode \"\"}}|{{base32encode \"f\"}}|{{base32encode \"fo\"}}|"
         "{{base32encode \"foo\"}}|{{base32encode \"foob\"}}|{{base32encode \"fooba\"}}|"
         "{{base32encode \"foobar\"}}",
         "|MY======|MZXQ====|MZXW6===|MZXW6YQ=|MZXW6YTB|MZXW6YTBOI======"},
        {"decode",
         "{{base32decode \"MZXW6YTBOI======\"}}|{{base32decode \"MY======\"}}|"
         "{{base32decode \"MZXW6YTB\\nOI======\"}}|{{base32decode \"\"}}",
         "foobar|f|foobar|"},
        {"missing_padding", "{{base32decode \"MY\"}}", "illegal base32 data at input byte 0"},
        {"bad_character", "{{base32decode \"M1======\"}}", "illegal base32 data at input byte 1"},
        {"lower_case", "{{base32decode \"my======\"}}", "illegal base32 data at input byte 0"},
        {"short_padding", "{{base32decode \"MY=====\"}}", "illegal base32 data at input byte 7"},
    }),
    varnok::testing::CaseName());

// The width includes the dots: `abbrev 5` keeps two letters and adds three dots. In `abbrevboth 5
// 10`, dots on both sides leave room for four characters, starting at offset 5. At offset 10 only
// four characters remain, so the window moves back to fill the width with `78 9123`. Widths too
// small to hold dots and text return the input unchanged.
INSTANTIATE_TEST_SUITE_P(
    Abbrev, Sprig,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"abbrev", "{{abbrev 5 \"hello world\"}}|{{abbrev 4 \"hello\"}}", "he...|h..."},
        {"abbrev_short_width", "{{abbrev 3 \"hello\"}}|{{abbrev -1 \"hello\"}}", "hello|hello"},
        {"abbrev_fits", "{{abbrev 20 \"hello\"}}|{{abbrev 5 \"hello\"}}|{{abbrev 5 \"\"}}",
         "hello|hello|"},
        {"abbrevboth", "{{abbrevboth 5 10 \"1234 5678 9123\"}}", "...5678..."},
        {"abbrevboth_no_left", "{{abbrevboth 0 10 \"1234 5678 9123\"}}", "1234 56..."},
        {"abbrevboth_offset_near_end", "{{abbrevboth 10 10 \"1234 5678 9123\"}}", "...78 9123"},
        {"abbrevboth_short_widths",
         "{{abbrevboth 5 6 \"1234 5678 9123\"}}|{{abbrevboth 1 3 \"abcdef\"}}",
         "1234 5678 9123|abcdef"},
    }),
    varnok::testing::CaseName());

// Some literals are split, as before `e` or `B`, because a C++ hex escape swallows every hex digit
// that follows it. `upper` maps one character to one, so the sharp s stays. `initials` takes the
// first byte of a word as a code point: C3 from the accented e becomes U+00C3, written as C3 83.
INSTANTIATE_TEST_SUITE_P(
    Case, Sprig,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"upper",
         "{{upper \"hello\"}}|{{upper \"h\xC3\xA9llo w\xC3\xB6rld\"}}|{{upper \"stra\xC3\x9f"
         "e\"}}",
         "HELLO|H\xC3\x89LLO W\xC3\x96RLD|STRA\xC3\x9F"
         "E"},
        {"upper_replaces_invalid_bytes", "{{upper \"a\\xffb\"}}",
         "A\xEF\xBF\xBD"
         "B"},
        {"lower", "{{lower \"HeLLo\"}}|{{lower \"\xC3\x80\xC3\x89\"}}", "hello|\xC3\xA0\xC3\xA9"},
        {"untitle",
         "{{untitle \"Hello World\"}}|{{untitle \"HELLO  WORLD\"}}|{{untitle \"\"}}|"
         "{{untitle \"\xC3\x89t\xC3\xA9\"}}",
         "hello world|hELLO  wORLD||\xC3\xA9t\xC3\xA9"},
        {"initials",
         "{{initials \"First Try\"}}|{{initials \"  hello   world \"}}|{{initials \"\"}}",
         "FT|hw|"},
        {"initials_reads_bytes", "{{initials \"\xC3\xA9lan vital\"}}", "\xC3\x83v"},
    }),
    varnok::testing::CaseName());

// `split` returns a map, so its keys sort as text and `_10` comes before `_2`. `substring` with a
// negative start reads from 0 but does not clamp the end, so `-1 10` fails on five bytes while `2
// 100` works. With a negative end it reads to the end of the text, which is why `7 -1` reports
// `[7:5]`. `nospace` returns text without spaces untouched; otherwise it re-encodes each byte as a
// code point, turning C3 A9 into C3 83 C2 A9. A no-break space, C2 A0, loses its A0, which is
// itself a space as a code point.
INSTANTIATE_TEST_SUITE_P(
    Strings, Sprig,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"replace",
         "{{replace \" \" \"-\" \"I Am Henry VIII\"}}|{{\"aaa\" | replace \"aa\" \"b\"}}",
         "I-Am-Henry-VIII|ba"},
        {"replace_empty_old", "{{replace \"\" \"-\" \"ab\xC3\xA9\"}}|{{replace \"\" \"-\" \"\"}}",
         "-a-b-\xC3\xA9-|-"},
        {"plural",
         "{{plural \"one\" \"many\" 1}}|{{plural \"one\" \"many\" 2}}|"
         "{{plural \"one\" \"many\" 0}}|{{plural \"one\" \"many\" .n}}",
         "one|many|many|many"},
        {"trunc",
         "{{trunc 5 \"hello world\"}}|{{trunc -5 \"hello world\"}}|{{trunc 20 \"abc\"}}|"
         "{{trunc -20 \"abc\"}}|{{trunc 0 \"abc\"}}|{{trunc -3 \"abc\"}}",
         "hello|world|abc|abc||abc"},
        {"trunc_unsigned_count", "{{trunc .n \"hello\"}}", "hel"},
        {"join",
         "{{join \",\" .list}}|{{join \",\" .mixed}}|{{join \",\" \"abc\"}}|"
         "{{join \",\" .missing}}|{{join \",\" 3}}|{{join \",\" .nums}}",
         "a,b,c|a,2|abc||3|1,2"},
        {"join_non_lists", "{{join \",\" .labels}}|{{join \"-\" (split \",\" \"a,b\")}}",
         "map[app:x tier:db]|map[_0:a _1:b]"},
        {"split",
         "{{split \"$\" \"foo$bar$baz\"}}|{{(split \"$\" \"foo$bar\")._1}}|"
         "{{split \",\" \"\"}}|{{split \"\" \"ab\xC3\xA9\"}}|{{split \"\" \"\"}}",
         "map[_0:foo _1:bar _2:baz]|bar|map[_0:]|map[_0:a _1:b _2:\xC3\xA9]|map[]"},
        {"split_keys_sort_as_text",
         "{{range $k, $v := split \",\" \"a,b,c,d,e,f,g,h,i,j,k\"}}{{$k}}{{end}}",
         "_0_1_10_2_3_4_5_6_7_8_9"},
        {"substring",
         "{{substring 0 5 \"hello world\"}}|{{substring 6 -1 \"hello world\"}}|"
         "{{substring -1 3 \"hello\"}}|{{substring 2 100 \"hello\"}}|{{substring 5 5 \"hello\"}}",
         "hello|world|hel|llo|"},
        {"substring_reversed", "{{substring 3 2 \"hello\"}}",
         "runtime error: slice bounds out of range [3:2]", true},
        {"substring_negative_start_far_end", "{{substring -1 10 \"hello\"}}",
         "runtime error: slice bounds out of range [:10] with length 5", true},
        {"substring_both_negative", "{{substring -1 -1 \"hello\"}}",
         "runtime error: slice bounds out of range [:-1]", true},
        {"substring_start_past_end", "{{substring 7 -1 \"hello\"}}",
         "runtime error: slice bounds out of range [7:5]", true},
        {"trim",
         "[{{trim \"  hello  \"}}][{{trim \"\\t\\n x \\r\\n\"}}][{{trim "
         "\"\xC2\xA0x\xE3\x80\x80\"}}]",
         "[hello][x][x]"},
        {"trimAll",
         "{{trimAll \"$\" \"$5.00$\"}}|{{trimAll \"ab\" \"abcba\"}}|{{trimAll \"\" \" x \"}}|"
         "{{trimAll \"\xC3\xA9\" \"\xC3\xA9x\xC3\xA9\"}}",
         "5.00|c| x |x"},
        {"trimSuffix_trimPrefix",
         "{{trimSuffix \"-\" \"hello-\"}}|{{trimSuffix \"x\" \"hello\"}}|"
         "{{trimPrefix \"-\" \"-hello\"}}|{{trimPrefix \"--\" \"-hello\"}}",
         "hello|hello|hello|-hello"},
        {"contains_and_affixes",
         "{{contains \"cat\" \"catch\"}} {{contains \"dog\" \"catch\"}} "
         "{{contains \"\" \"x\"}} {{hasPrefix \"cat\" \"catch\"}} "
         "{{hasPrefix \"ch\" \"catch\"}} {{hasSuffix \"ch\" \"catch\"}}",
         "true false true true false true"},
        {"nospace", "{{nospace \"hello w o r l d\"}}|{{nospace \"\"}}|{{nospace \"h\xC3\xA9llo\"}}",
         "helloworld||h\xC3\xA9llo"},
        {"nospace_rewrites_bytes_when_it_removes",
         "{{nospace \"h\xC3\xA9 llo\"}}|{{nospace \"a\xC2\xA0"
         "b\"}}",
         "h\xC3\x83\xC2\xA9llo|a\xC3\x82"
         "b"},
        {"repeat", "{{repeat 3 \"ab\"}}|{{repeat 0 \"x\"}}|{{repeat 5 \"\"}}", "ababab||"},
        {"repeat_negative", "{{repeat -1 \"x\"}}", "strings: negative Repeat count", true},
        {"indent",
         "[{{indent 4 \"a\\nb\"}}][{{nindent 2 \"a\\nb\"}}][{{indent 0 \"x\"}}][{{indent 2 \"\"}}]",
         "[    a\n    b][\n  a\n  b][x][  ]"},
        {"indent_negative", "{{indent -1 \"x\"}}", "strings: negative Repeat count", true},
        {"nindent_negative", "{{nindent -2 \"x\"}}", "strings: negative Repeat count", true},
    }),
    varnok::testing::CaseName());

// A pipeline passes its value as the last argument, so `.missing | default "bar"` means `default
// "bar" .missing`. False, zero, nil and empty strings, lists and maps all count as empty. Only the
// first value after the default is considered: `default "d" "" "z"` gives `d`, not `z`.
INSTANTIATE_TEST_SUITE_P(
    Default, Sprig,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"missing", "{{default \"foo\" .missing}}|{{.missing | default \"bar\"}}", "foo|bar"},
        {"empty_values",
         "{{default \"d\" \"\"}}|{{default \"d\" 0}}|{{default \"d\" .f}}|"
         "{{default \"d\" .emptylist}}|{{default \"d\" .emptymap}}|{{default \"d\" .nil}}|"
         "{{default \"d\" .fzero}}",
         "d|d|d|d|d|d|d"},
        {"given_values",
         "{{default \"d\" \"x\"}}|{{default \"d\" 1}}|{{default \"d\" .labels}}|"
         "{{.name | default \"d\"}}|{{default \"d\" .t}}",
         "x|1|map[app:x tier:db]|web|true"},
        {"only_default", "{{default \"d\"}}", "d"},
        {"extra_arguments_ignored", "{{default \"d\" \"\" \"z\"}}", "d"},
    }),
    varnok::testing::CaseName());

TEST(Sprig, RandomStringsUseTheirAlphabets) {
  const auto got = render(
      "{{randAlphaNumeric 40}}|{{randAlpha 40}}|{{randNumeric 40}}|{{randAscii 40}}|"
      "{{randAlpha 0}}|{{randAlpha -3}}|{{randAlphaNumeric .n}}",
      standard_dot());
  ASSERT_TRUE(got.ok()) << got.status();
  // The regex has to match the whole output, so the counts are exact. `randAscii` may itself
  // produce a `|`, but the fixed 40 characters keep it from being taken for a separator. Zero and
  // negative lengths give empty text, and `.n` is 3.
  EXPECT_THAT(*got,
              ::testing::MatchesRegex(
                  "[A-Za-z0-9]{40}\\|[A-Za-z]{40}\\|[0-9]{40}\\|[ -~]{40}\\|\\|\\|[A-Za-z0-9]{3}"));
}

TEST(Sprig, RandomStringsDiffer) {
  std::set<std::string> seen;
  // The set drops duplicates, so a size of 20 means that no two strings were equal. With 62^16
  // possible strings, a chance repeat is not a practical concern.
  for (int i = 0; i < 20; ++i) seen.insert(*render("{{randAlphaNumeric 16}}", standard_dot()));
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Sprig, RandomAsciiCoversItsRange) {
  // 95 printable characters: 20000 draws all but surely hit every one, and nothing else.
  const auto got = render("{{randAscii 20000}}", standard_dot());
  ASSERT_TRUE(got.ok());
  // The set is sorted, so its ends are the lowest and highest characters drawn. Space is 32 and
  // `~` is 126, a span of exactly 95 codes, so 95 distinct characters between those ends leave no
  // gap and no stranger.
  const std::set<char> chars(got->begin(), got->end());
  EXPECT_EQ(chars.size(), 95u);
  EXPECT_EQ(*chars.begin(), ' ');
  EXPECT_EQ(*chars.rbegin(), '~');
}

TEST(Sprig, NowPrintsLikeGoTime) {
  const auto got = render("{{now}}", standard_dot());
  ASSERT_TRUE(got.ok());
  // The fraction is optional and must end in a nonzero digit, since Go trims trailing zeros and
  // drops a fraction that is zero. The numeric offset and the zone name have to follow, with
  // nothing after them.
  EXPECT_THAT(*got, ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*[1-9])? "
                        "[+-][0-9]{4} [^ ]+"));
}

TEST(Sprig, SizeLimitStopsRunawayResults) {
  // The last case has small arguments, of 1000 and 100,000 bytes, but replacing every `a` would
  // give 100,000,000 bytes. The limit therefore has to hold for what a function produces, not only
  // for what it is given.
  for (const char* text :
       {"{{repeat 100000000 \"xx\"}}", "{{indent 100000000 \"x\"}}", "{{randAlpha 100000000}}",
        "{{replace \"a\" (repeat 1000 \"b\") (repeat 100000 \"a\")}}"}) {
    const auto got = render(text, standard_dot());
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_THAT(got.status().message(), ::testing::HasSubstr("exceeds the limit")) << text;
  }
}

// Going through `f.fn` leaves out the engine, so each function has to reject bad arguments by
// itself with an error status.
TEST(Sprig, FunctionsCheckArgumentsWhenCalledDirectly) {
  Budget budget;
  for (const auto& f : sprig_functions()) {
    // The size is unsigned, so `size() - 1` would wrap around to a huge count for a function
    // without parameters, such as `now`.
    if (f.signature.params.empty()) continue;
    // One argument too few, or a map where the first parameter wants text or a number.
    const std::vector<Value> too_few(f.signature.params.size() - 1, Value::string("x"));
    // Variadic functions are left out because a shorter list can be valid for them: `default "d"`
    // renders with one argument.
    if (!f.signature.variadic) {
      EXPECT_FALSE(f.fn(budget, too_few).ok()) << f.name;
    }
    // A first parameter of type `kAny` accepts a map, so passing one would prove nothing there.
    if (f.signature.params[0] != ParamType::kAny) {
      std::vector<Value> wrong(f.signature.params.size(), Value::map({}));
      EXPECT_FALSE(f.fn(budget, wrong).ok()) << f.name;
    }
  }
}

TEST(Sprig, TableHoldsTheThirtyThreeFunctionsInOrder) {
  std::vector<std::string> names;
  for (const auto& f : sprig_functions()) names.push_back(f.name);
  // `ElementsAre` checks the count, the order and the exact spelling, so adding, removing or
  // moving a function in the table means changing this list as well.
  EXPECT_THAT(names, ::testing::ElementsAre(
                         "base64encode", "base64decode", "base32encode", "base32decode", "abbrev",
                         "abbrevboth", "upper", "lower", "initials", "randAlphaNumeric",
                         "randAlpha", "randAscii", "randNumeric", "untitle", "replace", "plural",
                         "trunc", "join", "split", "substring", "trim", "trimAll", "trimSuffix",
                         "trimPrefix", "contains", "hasSuffix", "hasPrefix", "nospace", "repeat",
                         "indent", "nindent", "now", "default"));
}

}  // namespace
}  // namespace varnok::gotemplate
