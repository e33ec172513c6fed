// helmish::generate and quote: the function set, the status codes and messages of failures,
// and quote's edge cases.
#include "varnok/helmish/helmish.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varnok/testing/case_name.h"
#include "varnok/testing/status_is.h"

namespace varnok::helmish {
namespace {

using gotemplate::Map;
using gotemplate::Value;
using varnok::testing::StatusIs;

// Values as a script's table converts them: numbers through Value::number.
Value values() {
  // The dot for every test here that calls generate. "list" is a map with the keys "1" and "2",
  // not an array, and therefore prints as a map. The keys "missing", "image" and "tag" are left
  // out on purpose of the tests that use them; adding one would change their results.
  return Value::map({
      {"name", Value::string("web")},
      {"replicas", Value::number(3)},
      {"ratio", Value::number(2.5)},
      {"offset", Value::number(-4)},
      {"enabled", Value::boolean(false)},
      {"labels", Value::map({{"app", Value::string("x")}})},
      {"list", Value::map({{"1", Value::string("a")}, {"2", Value::string("b")}})},
  });
}

// The name becomes part of the test's name, while PrintTo shows the template text in failure
// messages.
struct QuoteCase {
  std::string name;
  std::string text;
  std::string want;
};
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << c.text; }

class Quote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quote, QuotesWithoutEscaping) {
  const auto got = generate(GetParam().text, values());
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, GetParam().want);
}

// One pair of outer quotation marks is dropped before a new pair is added, so "abc" with its marks
// comes back unchanged, and marks inside are kept as they are. A text that only starts with a mark
// keeps it, and so does a lone mark: one character cannot be both ends of a pair, so the result is
// three marks. Numbers are written out in full, without an exponent: 1e21 becomes a 1 with 21
// zeros. The texts are unescaped twice, first by C++ and then by the template unless it uses
// backquotes.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Quote,
    ::testing::ValuesIn(std::vector<QuoteCase>{
        {"plain", "{{quote \"abc\"}}", "\"abc\""},
        {"already_quoted", "{{quote \"\\\"abc\\\"\"}}", "\"abc\""},
        {"already_quoted_with_inner_quotes", "{{quote `\"a\"b\"`}}", "\"a\"b\""},
        {"empty", "{{quote \"\"}}", "\"\""},
        {"single_quote_character", "{{quote `\"`}}", "\"\"\""},
        {"inner_quote_not_escaped", "{{quote `a\"b`}}", "\"a\"b\""},
        {"backslash_and_newline_kept", "{{quote \"a\\\\b\\nc\"}}", "\"a\\b\nc\""},
        {"starts_with_quote_only", "{{quote `\"ab`}}", "\"\"ab\""},
        {"true", "{{quote true}}", "\"true\""},
        {"false_value", "{{quote .enabled}}", "\"false\""},
        {"script_integer", "{{quote .replicas}}", "\"3\""},
        {"script_fraction", "{{quote .ratio}}", "\"2.5\""},
        {"script_negative", "{{quote .offset}}", "\"-4\""},
        {"literal_integral_float", "{{quote 3.0}}", "\"3\""},
        {"large_double_without_exponent", "{{quote 1e21}}", "\"1000000000000000000000\""},
        {"small_double_without_exponent", "{{quote 1.5e-7}}", "\"0.00000015\""},
        {"only_first_argument", "{{quote \"a\" \"b\"}}", "\"a\""},
        {"pipeline", "{{.name | upper | quote}}", "\"WEB\""},
        {"nested_map_entry", "{{quote .labels.app}}", "\"x\""},
    }),
    varnok::testing::CaseName());

// Has no name field, so the suite below uses ShortCaseName where the quote cases use CaseName.
struct FailureCase {
  std::string text;
  absl::StatusCode code;
  std::string message;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.text; }

class Failures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(Failures, BecomeStatuses) {
  const auto got = generate(GetParam().text, values());
  // Stops here on an unexpected success and prints the rendered text, which is all there is to
  // show without an error status.
  ASSERT_FALSE(got.ok()) << *got;
  EXPECT_THAT(got, StatusIs(GetParam().code, GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, Failures,
    ::testing::Values(
        FailureCase{"{{quote .labels}}", absl::StatusCode::kInternal,
                    "A literal arg is required requires exactly 1 argument(s)"},
        FailureCase{"{{quote .missing}}", absl::StatusCode::kInternal,
                    "A literal arg is required requires exactly 1 argument(s)"},
        FailureCase{"{{quote nil}}", absl::StatusCode::kInternal,
                    "A literal arg is required requires exactly 1 argument(s)"},
        FailureCase{"x {{quote}}", absl::StatusCode::kInternal,
                    "quote requires at least 1 argument(s)"},
        FailureCase{"{{substring 4 2 .name}}", absl::StatusCode::kInternal,
                    "runtime error: slice bounds out of range [4:2]"},
        FailureCase{"{{.name.x}}", absl::StatusCode::kInternal,
                    "template: :1:7: executing \"\" at <.name.x>: can't evaluate field x in type "
                    "interface {}"},
        FailureCase{"{{ title .name }}", absl::StatusCode::kInvalidArgument,
                    "template: :1: function \"title\" not defined"},
        FailureCase{"{{ if }}", absl::StatusCode::kInvalidArgument,
                    "template: :1: missing value for if"}),
    varnok::testing::ShortCaseName());

TEST(Generate, EmptyTemplateGivesEmptyText) { EXPECT_EQ(*generate("", values()), ""); }

TEST(Generate, ValuesAreTheDot) {
  // A missing key is no error when printed by itself: it gives "<no value>". The map prints with
  // its entries in key order.
  EXPECT_EQ(
      *generate("{{.name}} {{.replicas}} {{.ratio}} {{.enabled}} {{.missing}} {{.list}}", values()),
      "web 3 2.5 false <no value> map[1:a 2:b]");
}

TEST(Generate, RendersARealisticTemplate) {
  // Covers whitespace trimming together with defaults. "{{- if" removes the line break before it,
  // so with "enabled" false the block leaves no blank line, and the break after its end finishes
  // the "replicas" line. The range body starts with its own line break for the same reason.
  // "default" works with the missing value written as an argument or piped in as the last one, and
  // "%.2f" turns 2.5 into "2.50".
  const std::string text =
      "# {{ .name | upper }}\n"
      "replicas: {{ .replicas }}\n"
      "{{- if .enabled }}\nenabled: true{{ end }}\n"
      "labels:\n"
      "{{- range $k, $v := .labels }}\n  {{ $k }}: {{ $v | quote }}\n{{- end }}\n"
      "image: {{ default \"nginx\" .image }}:{{ .tag | default \"latest\" }}\n"
      "ratio: {{ printf \"%.2f\" .ratio }}\n";
  EXPECT_EQ(*generate(text, values()),
            "# WEB\nreplicas: 3\nlabels:\n  app: \"x\"\nimage: nginx:latest\nratio: 2.50\n");
}

TEST(Generate, SameInputSameOutput) {
  // The loop runs over a map, so the two renders agree only if its entries are visited in the same
  // order each time.
  const std::string text = "{{range .list}}{{. | upper}}{{end}}{{split \",\" \"a,b\"}}";
  EXPECT_EQ(*generate(text, values()), *generate(text, values()));
}

// Exactly the 33 Sprig functions and quote are there, besides Go's built-ins.
TEST(Generate, FunctionSetIsExact) {
  // Checked by name alone, so a function added to or removed from the set needs its name moved in
  // these lists.
  const std::vector<std::string> available = {
      "base64encode", "base64decode", "base32encode", "base32decode", "abbrev",
      "abbrevboth",   "upper",        "lower",        "initials",     "randAlphaNumeric",
      "randAlpha",    "randAscii",    "randNumeric",  "untitle",      "replace",
      "plural",       "trunc",        "join",         "split",        "substring",
      "trim",         "trimAll",      "trimSuffix",   "trimPrefix",   "contains",
      "hasSuffix",    "hasPrefix",    "nospace",      "repeat",       "indent",
      "nindent",      "now",          "default",      "quote",        "and",
      "or",           "not",          "len",          "index",        "slice",
      "print",        "printf",       "println",      "eq",           "ne",
      "lt",           "le",           "gt",           "ge",           "html",
      "js",           "urlquery",     "call"};
  for (const auto& name : available) {
    // The parser rejects unknown functions even in a branch that never runs. "if false" therefore
    // tests that a name exists without calling it, so no arguments are needed and functions with
    // random or time-dependent results do no harm.
    const auto got = generate("{{if false}}{{" + name + "}}{{end}}", values());
    EXPECT_TRUE(got.ok()) << name << ": " << got.status();
  }
  // Names a template author might expect from Helm or Sprig but which must stay undefined. Just
  // the code is compared, as the message would differ with each name.
  for (const std::string name : {"title", "toYaml", "b64enc", "sha256sum", "squote", "list", "dict",
                                 "int", "toString", "env", "include", "tpl", "required"}) {
    const auto got = generate("{{if false}}{{" + name + "}}{{end}}", values());
    EXPECT_THAT(got, StatusIs(absl::StatusCode::kInvalidArgument)) << name;
  }
}

// Calls quote without a template, to reach values that the templates above do not produce, such as
// a function or an array.
TEST(QuoteFunction, DirectCalls) {
  EXPECT_EQ(quote({}).status().message(), "quote requires at least 1 argument(s)");
  // Kept in a named vector because quote takes its arguments as a view that does not own them.
  const std::vector<Value> function = {
      Value::function([](std::span<const Value>) -> absl::StatusOr<Value> { return Value(); })};
  EXPECT_EQ(quote(function).status().message(),
            "A literal arg is required requires exactly 1 argument(s)");
  const std::vector<Value> array = {Value::array({})};
  EXPECT_FALSE(quote(array).ok());
  // The second argument is a map, which would fail if it came first; success shows that quote
  // looks at the first alone.
  const std::vector<Value> number = {Value::signed_integer(-7), Value::map({})};
  EXPECT_EQ(quote(number)->as_string(), "\"-7\"");
}

}  // namespace
}  // namespace varnok::helmish
