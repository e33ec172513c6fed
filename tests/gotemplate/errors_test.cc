// The texts of parse errors ("template: NAME:LINE: ...") and execution errors ("template:
// NAME:LINE:COL: executing \"NAME\" at <NODE>: ..."), as Go reports them, and the own text of a
// registered function's error.
#include <gtest/gtest.h>

#include "template_test_support.h"
#include "varnok/testing/status_is.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::render;
using varnok::testing::RenderCase;
using varnok::testing::standard_dot;
using varnok::testing::U;

using varnok::testing::StatusIs;

// Checks the texts and status codes of failures, in two parameterised groups. Parse failures come
// back from Engine::parse as kInvalidArgument and name a line; execution failures come back from
// rendering as kInternal and also name a column and the failing node. The plain tests at the end
// cover what the tables can't: errors raised by functions, and the rule that execution needs a
// successful parse as the engine's latest one.
class ParseErrors : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ParseErrors, ReadAsGo) {
  Engine engine;
  // Functions must be known before parse, which rejects unknown names. With the whole set
  // registered, the "foo" case still has to fail.
  for (auto& f : sprig_functions()) engine.add_function(f.name, f.signature, f.fn);
  const absl::Status status = engine.parse(GetParam().text);
  // Stops here if the template is accepted, since there is then no error text to compare.
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status, StatusIs(absl::StatusCode::kInvalidArgument, GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Lexical, ParseErrors,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"unclosed_action", "{{", "template: :1: unclosed action"},
        {"unclosed_action_after_lines", "{{.x\n\n", "template: :3: unclosed action started at :1"},
        {"unclosed_comment", "a\n{{/* x", "template: :2: unclosed comment"},
        {"comment_not_closing_action", "{{/* x */ y}}",
         "template: :1: comment ends before closing delimiter"},
        {"unterminated_string", "{{\"abc}}", "template: :1: unterminated quoted string"},
        {"unterminated_raw_string", "{{`abc}}", "template: :1: unterminated raw quoted string"},
        {"unterminated_char", "{{'a }}", "template: :1: unterminated character constant"},
        {"bad_number", "{{3x}}", "template: :1: bad number syntax: \"3x\""},
        {"unrecognized_character", "{{\x01}}",
         "template: :1: unrecognized character in action: U+0001"},
        {"bad_character_after_field", "{{.x\xFF}}",
         "template: :1: bad character U+FFFD '\xEF\xBF\xBD'"},
        {"unclosed_paren", "{{(1}}", "template: :1: unclosed left paren"},
        {"unexpected_right_paren", "{{1)}}", "template: :1: unexpected right paren"},
        {"lone_colon", "{{$x := 1}}{{$x : 1}}", "template: :1: expected :="},
    }),
    varnok::testing::CaseName());

// 18446744073709551616 is one more than 64 unsigned bits can hold, so it fails here; one less
// parses and is refused only at execution, as the ExecErrors table shows. 08 reads as octal with a
// digit that octal lacks, and gets the same overflow text. A single underscore between digits is
// allowed, but not two, and a hexadecimal fraction needs a p exponent.
INSTANTIATE_TEST_SUITE_P(
    Literals, ParseErrors,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"malformed_char", "{{'ab'}}", "template: :1: malformed character constant: 'ab'"},
        {"empty_char", "{{''}}", "template: :1: invalid syntax"},
        {"bad_escape", "{{\"\\q\"}}", "template: :1: invalid syntax"},
        {"integer_overflow", "{{18446744073709551616}}",
         "template: :1: integer overflow: \"18446744073709551616\""},
        {"leading_zero_with_eight", "{{08}}", "template: :1: integer overflow: \"08\""},
        {"doubled_underscore", "{{1__0}}", "template: :1: illegal number syntax: \"1__0\""},
        {"hex_float_without_exponent", "{{0x1.8}}",
         "template: :1: illegal number syntax: \"0x1.8\""},
        {"complex", "{{1+2i}}", "template: :1: complex constants are not supported: 1+2i"},
    }),
    varnok::testing::CaseName());

INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseErrors,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"undefined_function", "line one\n{{foo 1}}", "template: :2: function \"foo\" not defined"},
        {"undefined_variable", "{{$x}}", "template: :1: undefined variable \"$x\""},
        {"variable_out_of_scope", "{{if true}}{{$y := 1}}{{end}}{{$y}}",
         "template: :1: undefined variable \"$y\""},
        {"no_variables_across_templates", "{{$x := 1}}{{define \"a\"}}{{$x}}{{end}}",
         "template: :1: undefined variable \"$x\""},
        {"stray_end", "{{end}}", "template: :1: unexpected {{end}}"},
        {"stray_else", "a{{else}}", "template: :1: unexpected {{else}}"},
        {"unclosed_if", "{{if true}}x", "template: :1: unexpected EOF"},
        {"empty_if", "{{if}}{{end}}", "template: :1: missing value for if"},
        {"empty_range", "{{range}}{{end}}", "template: :1: missing value for range"},
        {"empty_action", "{{}}", "template: :1: missing value for command"},
        {"second_else", "{{if 1}}{{else}}{{else}}{{end}}",
         "template: :1: expected end; found {{else}}"},
        {"literal_in_later_stage", "{{.x | 1}}",
         "template: :1: non executable command in pipeline stage 2"},
        {"field_of_literal", "{{\"a\".x}}", "template: :1: unexpected . after term \"\\\"a\\\"\""},
        {"field_of_dot", "{{..x}}", "template: :1: unexpected . after term \".\""},
        {"dot_after_field", "{{.x.}}", "template: :1: unexpected <.> in operand"},
        {"char_in_command", "{{ # }}", "template: :1: unexpected \"#\" in command"},
        {"too_many_range_variables", "{{range $i, $e, $f := .}}{{end}}",
         "template: :1: too many declarations in range"},
        {"two_variables_in_with", "{{with $x, $y := .}}{{end}}",
         "template: :1: too many declarations in with"},
        {"range_non_variable", "{{range $i, 3}}{{end}}",
         "template: :1: range can only initialize variables"},
        {"break_outside_range", "{{break}}", "template: :1: {{break}} outside {{range}}"},
        {"continue_outside_range", "{{range .}}{{end}}{{continue}}",
         "template: :1: {{continue}} outside {{range}}"},
        {"break_with_argument", "{{range .}}{{break 1}}{{end}}",
         "template: :1: unexpected \"1\" in {{break}}"},
        {"define_name_not_string", "{{define 1}}{{end}}",
         "template: :1: unexpected \"1\" in define clause"},
        {"define_unclosed", "{{define \"a\"}}x", "template: :1: unexpected EOF"},
        {"template_name_not_string", "{{template x}}",
         "template: :1: unexpected \"x\" in template clause"},
        {"duplicate_definition", "{{define \"a\"}}1{{end}}\n{{define \"a\"}}2{{end}}",
         "template: :2: template: multiple definition of template \"a\""},
        {"long_item_truncated", "{{range .}}{{break \"abcdefghijklmn\"}}{{end}}",
         "template: :1: unexpected \"\\\"abcdefghi\"... in {{break}}"},
    }),
    varnok::testing::CaseName());

// GoogleTest puts the instantiation's prefix before the suite name, giving Forms/ExecErrors, so
// the plain TESTs below can share the name ExecErrors without using this fixture.
class ExecErrors : public ::testing::TestWithParam<RenderCase> {};

TEST_P(ExecErrors, ReadAsGo) {
  // The wanted texts quote values and types from this shared data, such as web, 2.5 and uint64, so
  // a change to it also changes the errors.
  const auto got = render(GetParam().text, standard_dot());
  // The streamed *got is evaluated only when the assertion fails, which is when a value exists; it
  // then shows what was rendered instead of the error.
  ASSERT_FALSE(got.ok()) << *got;
  // The code tells the phases apart: kInternal for a failed execution, where a rejected template
  // gives kInvalidArgument.
  EXPECT_THAT(got, StatusIs(absl::StatusCode::kInternal, GetParam().want));
}

// Columns count bytes from 0 and point at the part that failed: in {{.name.x}} the .x starts at 7.
// A value reached through a map has the type interface {}, but once with has made it the dot, its
// own type, string, is named. A bad argument is reported at its own node; a missing value that was
// piped in is reported at the function, as upper in column 13. The piped value counts as an
// argument, so "a" | upper "b" has two. The node text is cut to 20 characters, as in "a-ver...
// here.
INSTANTIATE_TEST_SUITE_P(
    Forms, ExecErrors,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"field_of_string", "{{.name.x}}",
         "template: :1:7: executing \"\" at <.name.x>: can't evaluate field x in type interface "
         "{}"},
        {"field_of_concrete_string", "{{with .name}}{{.x}}{{end}}",
         "template: :1:16: executing \"\" at <.x>: can't evaluate field x in type string"},
        {"field_of_nil_on_line_two", "line\n  {{.nil.x}}",
         "template: :2:8: executing \"\" at <.nil.x>: nil pointer evaluating interface {}.x"},
        {"missing_object_field", "{{.obj.Y}}",
         "template: :1:6: executing \"\" at <.obj.Y>: can't evaluate field Y in type interface {}"},
        {"map_field_with_arguments", "{{.labels.app 1}}",
         "template: :1:9: executing \"\" at <.labels.app>: app is not a method but has arguments"},
        {"argument_to_non_function", "{{ . 1 }}",
         "template: :1:3: executing \"\" at <.>: can't give argument to non-function ."},
        {"nil_command", "{{nil}}", "template: :1:2: executing \"\" at <nil>: nil is not a command"},
        {"assign_undeclared", "{{$x = 1}}",
         "template: :1:7: executing \"\" at <1>: undefined variable: $x"},
        {"overflowing_constant", "{{18446744073709551615}}",
         "template: :1:2: executing \"\" at <18446744073709551615>: 18446744073709551615 overflows "
         "int"},
        {"undefined_template", "{{template \"nope\"}}",
         "template: :1:11: executing \"\" at <{{template \"nope\"}}>: template \"nope\" not "
         "defined"},
        {"inside_definition", "{{define \"t\"}}{{.s.y}}{{end}}{{template \"t\" .}}",
         "template: :1:18: executing \"t\" at <.s.y>: can't evaluate field y in type interface {}"},
        {"context_truncated", "{{index .labels \"a-very-long-key\" \"b\"}}",
         "template: :1:2: executing \"\" at <index .labels \"a-ver...>: error calling index: index "
         "of nil pointer"},
        {"range_over_string", "{{range .name}}{{end}}",
         "template: :1:8: executing \"\" at <.name>: range can't iterate over web"},
        {"range_over_float", "{{range .ratio}}{{end}}",
         "template: :1:8: executing \"\" at <.ratio>: range can't iterate over 2.5"},
        {"range_integer_two_variables", "{{range $i, $e := 3}}{{end}}",
         "template: :1:18: executing \"\" at <3>: can't use 3 to iterate over more than one "
         "variable"},
        {"wrong_argument_count", "{{upper}}",
         "template: :1:2: executing \"\" at <upper>: wrong number of args for upper: want 1 got 0"},
        {"too_many_arguments_with_final", "{{\"a\" | upper \"b\"}}",
         "template: :1:8: executing \"\" at <upper>: wrong number of args for upper: want 1 got 2"},
        {"literal_of_wrong_type", "{{upper 5}}",
         "template: :1:8: executing \"\" at <5>: expected string; found 5"},
        {"value_of_wrong_type", "{{upper .n}}",
         "template: :1:8: executing \"\" at <.n>: wrong type for value; expected string; got "
         "uint64"},
        {"missing_value_for_string", "{{.missing | upper}}",
         "template: :1:13: executing \"\" at <upper>: invalid value; expected string"},
        {"nil_for_string", "{{upper nil}}",
         "template: :1:8: executing \"\" at <nil>: cannot assign nil to string"},
        {"float_literal_for_int", "{{trunc 2.5 \"abc\"}}",
         "template: :1:8: executing \"\" at <2.5>: expected integer; found 2.5"},
        {"string_literal_for_int", "{{repeat \"2\" \"abc\"}}",
         "template: :1:9: executing \"\" at <\"2\">: expected integer; found \"2\""},
        {"float_value_for_int", "{{trunc .ratio \"abc\"}}",
         "template: :1:8: executing \"\" at <.ratio>: wrong type for value; expected int; got "
         "float64"},
        {"nil_value_for_string", "{{upper .nil}}",
         "template: :1:8: executing \"\" at <.nil>: wrong type for value; expected string; got "
         "interface {}"},
    }),
    varnok::testing::CaseName());

// A registered function's message reaches the caller unchanged, without the template name,
// position or node that other execution errors carry.
TEST(ExecErrors, FunctionErrorIsItsOwnText) {
  Engine engine;
  // The function returns kInvalidArgument on purpose of contrast with the check below: the message
  // survives, but the code becomes kInternal.
  engine.add_function("boom", [](std::span<const Value>) -> absl::StatusOr<Value> {
    return absl::InvalidArgumentError("boom failed: bad input");
  });
  // The call sits inside an if and after plain text, so the error has to come up through a nested
  // body, and the text already produced doesn't turn the result into a success.
  ASSERT_TRUE(engine.parse("text {{if true}}{{boom 1}}{{end}}").ok());
  const auto got = engine.execute(Value::map({}));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got, StatusIs(absl::StatusCode::kInternal, "boom failed: bad input"));
}

TEST(ExecErrors, SprigFunctionErrorIsItsOwnText) {
  // The start 3 lies after the end 2. The string has five bytes, so each bound alone would fit and
  // it is their order that fails.
  const auto got = render("{{substring 3 2 \"hello\"}}", standard_dot());
  ASSERT_FALSE(got.ok());
  // Compares the whole message, so a template prefix added to it would fail the test.
  EXPECT_EQ(got.status().message(), "runtime error: slice bounds out of range [3:2]");
}

// An engine without a parsed template reports kFailedPrecondition, which callers can tell from the
// kInternal of a template that ran and failed.
TEST(ExecErrors, ExecuteBeforeParseFails) {
  Engine engine;
  EXPECT_THAT(engine.execute(Value::map({})), StatusIs(absl::StatusCode::kFailedPrecondition));
}

// A failed parse also drops the template that was parsed before it. If the old one were kept,
// execution would succeed and return "ok" for a template the caller had meant to replace.
TEST(ExecErrors, FailedParseLeavesNothingToExecute) {
  Engine engine;
  ASSERT_TRUE(engine.parse("ok").ok());
  // An unclosed action, which the parser is sure to reject.
  ASSERT_FALSE(engine.parse("{{").ok());
  EXPECT_THAT(engine.execute(Value::map({})), StatusIs(absl::StatusCode::kFailedPrecondition));
}

}  // namespace
}  // namespace varnok::gotemplate
