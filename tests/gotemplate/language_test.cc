// The template language: text and trim markers, comments, literals, fields, pipelines,
// variables and their scopes, if/with/range, define/template/block, Go truthiness.
#include <gtest/gtest.h>

#include "template_test_support.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::A;
using varnok::testing::expect_render;
using varnok::testing::RenderCase;

// Renders small templates against the shared test data and compares the whole output, one table
// for each area of the language. The cases here are expected to succeed; failures have their own
// tests. Many outputs are built so that a wrong rule changes them visibly, such as a shadowed
// variable printed both inside and after its block. The wanted texts depend on the values in the
// shared data, for example web for .name and a, b, c for .list.
class Language : public ::testing::TestWithParam<RenderCase> {};
TEST_P(Language, RendersAsGo) { expect_render(GetParam()); }

// Trimming removes white space from the neighbouring template text, not from printed values: in
// trim_both the spaces inside " b " stay, giving a b c. A trim marker needs white space next to
// its minus sign, so {{-3}} is the number -3, while a tab serves as well as a space. Single braces
// are ordinary text.
INSTANTIATE_TEST_SUITE_P(TextAndTrim, Language,
                         ::testing::ValuesIn(std::vector<RenderCase>{
                             {"empty", "", ""},
                             {"plain", "plain text\n", "plain text\n"},
                             {"action", "a{{.name}}b", "awebb"},
                             {"trim_both", "a  {{- \" b \" -}}  c", "a b c"},
                             {"trim_newlines", "{{ 3 -}}\n\n  4", "34"},
                             {"trim_left_only", "1 \n {{- 2}} 3", "12 3"},
                             {"trim_tab_marker", "a\t{{-\t1}}", "a1"},
                             {"minus_is_not_a_marker", "{{-3}}", "-3"},
                             {"comment", "x{{/* a comment */}}y", "xy"},
                             {"trimmed_comment", "x  {{- /* c */ -}}  y", "xy"},
                             {"multiline_comment", "x{{/* a\nb */}}y", "xy"},
                             {"braces_in_text", "} {  {.name}", "} {  {.name}"},
                             {"action_across_lines", "{{\n.name\n}}", "web"},
                         }),
                         varnok::testing::CaseName());

// The raw C++ literal lets the backslashes reach the template parser. Its wanted text is split
// before AA because a C++ hexadecimal escape takes in all the hexadecimal digits that follow, so
// \xA9AA would be read as one escape. Character constants are integers and print as code points,
// 233 for the accented letter. 017 is octal and gives 15. In 0xe the e is a digit, so the value is
// the integer 14. 1e3 prints as 1000, but 1e6 has reached exponent 6 and prints as 1e+06.
INSTANTIATE_TEST_SUITE_P(
    Literals, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"string_escapes", R"({{"a\tb\u00e9\x41\101\\\"q"}})",
         "a\tb\xC3\xA9"
         "AA\\\"q"},
        {"raw_string", "{{`raw\\n \"x\"`}}", "raw\\n \"x\""},
        {"raw_string_drops_cr", "{{`a\r\nb`}}", "a\nb"},
        {"char", "{{'a'}} {{'\\n'}} {{'\xC3\xA9'}} {{'\\x41'}}", "97 10 233 65"},
        {"decimal", "{{42}} {{-7}} {{+7}}", "42 -7 7"},
        {"hex_octal_binary", "{{0x1F}} {{0X1f}} {{0o17}} {{017}} {{0b101}}", "31 31 15 15 5"},
        {"underscores", "{{1_000_000}} {{0x_1F}} {{0b1_0}}", "1000000 31 2"},
        {"floats", "{{1.5}} {{-2.5}} {{.5}} {{1.0}} {{1e3}} {{0x1p-2}} {{1_0.5}}",
         "1.5 -2.5 0.5 1 1000 0.25 10.5"},
        {"float_exponent_form", "{{1e6}} {{123456789.0}} {{100000.0}} {{0.000012}} {{1e100}}",
         "1e+06 1.23456789e+08 100000 1.2e-05 1e+100"},
        {"hex_with_e_is_int", "{{0xe}} {{-0x1e}}", "14 -30"},
        {"int64_bounds", "{{9223372036854775807}} {{-9223372036854775808}}",
         "9223372036854775807 -9223372036854775808"},
        {"bools", "{{true}} {{false}}", "true false"},
    }),
    varnok::testing::CaseName());

// A missing key doesn't stop a chain: .missing.x.y still gives <no value>. An entry that exists
// and holds nil prints the same by itself, but going on to a field of it is an execution error.
// Inside a list nil prints as <nil>. Since with moves the dot, $ is the way back to the root data,
// as in web-x.
INSTANTIATE_TEST_SUITE_P(
    Fields, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"field", "{{.labels.app}}", "x"},
        {"deep_chain", "{{.nested.inner.deep}}", "v"},
        {"missing_key", "{{.missing}}", "<no value>"},
        {"missing_chain", "{{.missing.x.y}} {{.nested.missing.x}}", "<no value> <no value>"},
        {"nil_entry_prints_no_value", "{{.nil}}", "<no value>"},
        {"variable_chain", "{{$x := .nested}}{{$x.inner.deep}}", "v"},
        {"parenthesized_chain", "{{(index . \"nested\").inner.deep}}", "v"},
        {"object_field", "{{.obj.X}}", "fx"},
        {"map_prints_sorted", "{{.order}}", "map[a:1 b:2 c:3]"},
        {"list_prints", "{{.list}} {{.nums}} {{.mixed}}", "[a b c] [1 2] [a <nil> 2]"},
        {"numbers_print_as_go", "{{.n}} {{.neg}} {{.ratio}} {{.big}} {{.huge}} {{.fzero}}",
         "3 -4 2.5 1.2345675e+06 18446744073709551615 0"},
        {"dot", "{{with .labels}}{{.}}{{end}}", "map[app:x tier:db]"},
        {"root_variable", "{{with .labels}}{{$.name}}-{{.app}}{{end}}", "web-x"},
    }),
    varnok::testing::CaseName());

// The piped value becomes the last argument, so "abc" | printf "%s-%s" "x" gives x-abc. In the
// chained case %q turns web into five bytes with its quotes, which len then counts. A function
// name used as an argument is called without arguments: print returns an empty string, so len
// print is 0.
INSTANTIATE_TEST_SUITE_P(Pipelines, Language,
                         ::testing::ValuesIn(std::vector<RenderCase>{
                             {"final_argument", "{{\"abc\" | printf \"%s-%s\" \"x\"}}", "x-abc"},
                             {"chained", "{{.name | printf \"%q\" | len}}", "5"},
                             {"parenthesized_argument", "{{printf \"%s:%d\" .name (len .list)}}",
                              "web:3"},
                             {"function_as_argument_is_called", "{{len print}}", "0"},
                             {"declaration_prints_nothing", "{{$x := 5}}", ""},
                             {"pipeline_spanning_lines", "{{ .name\n | printf \"%s!\" }}", "web!"},
                         }),
                         varnok::testing::CaseName());

// := makes a new variable in the current block, while = changes the nearest existing one. So the
// inner $x := 2 prints 2 and leaves the outer 1, giving 21, but $x = 2 is still seen after the
// block. A variable declared in the pipeline of a template action lives on in the caller. Inside a
// called template $ is the value passed to it, here 7, and not the caller's root.
INSTANTIATE_TEST_SUITE_P(
    Variables, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"declare", "{{$x := 1}}{{$x}}", "1"},
        {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
        {"assign_in_block_reaches_outer", "{{$x := 1}}{{if true}}{{$x = 2}}{{end}}{{$x}}", "2"},
        {"shadow_in_block", "{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        {"dollar_is_data", "{{$.name}}", "web"},
        {"with_declares", "{{with $x := .name}}{{$x}}{{.}}{{end}}", "webweb"},
        {"declared_in_template_pipeline_persists",
         "{{define \"t\"}}{{end}}{{template \"t\" $y := 4}}{{$y}}", "4"},
        {"dollar_inside_template", "{{define \"t\"}}{{$}}{{end}}{{template \"t\" 7}}", "7"},
    }),
    varnok::testing::CaseName());

// with makes its value the dot for the body, but if leaves the dot alone, so .name still works
// inside if .labels. An else with is evaluated against the outer dot: .empty is false, so .name is
// looked up in the root data and then becomes the dot. An else if chain is closed by a single end.
INSTANTIATE_TEST_SUITE_P(
    IfAndWith, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"if_else", "{{if .t}}a{{else}}b{{end}}{{if .f}}a{{else}}b{{end}}", "ab"},
        {"else_if", "{{if .f}}a{{else if .n}}b{{else}}c{{end}}", "b"},
        {"else_if_chain", "{{if 0}}a{{else if 0}}b{{else if 0}}c{{else}}d{{end}}", "d"},
        {"with_sets_dot", "{{with .labels}}{{.app}}{{end}}", "x"},
        {"with_else", "{{with .missing}}x{{else}}none{{end}}", "none"},
        {"else_with", "{{with .empty}}a{{else with .name}}{{.}}{{end}}", "web"},
        {"if_keeps_dot", "{{if .labels}}{{.name}}{{end}}", "web"},
    }),
    varnok::testing::CaseName());

// Go's truth: false, 0, "", empty maps and arrays, nil and missing values are false.
INSTANTIATE_TEST_SUITE_P(
    Truthiness, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"false_values",
         "{{if .f}}1{{end}}{{if .zero}}2{{end}}{{if .fzero}}3{{end}}{{if .empty}}4{{end}}"
         "{{if .emptymap}}5{{end}}{{if .emptylist}}6{{end}}{{if .nil}}7{{end}}{{if "
         ".missing}}8{{end}}"
         "{{if 0}}9{{end}}{{if 0.0}}10{{end}}{{if \"\"}}11{{end}}",
         ""},
        {"true_values",
         "{{if .t}}1{{end}}{{if .n}}2{{end}}{{if .neg}}3{{end}}{{if .ratio}}4{{end}}"
         "{{if .name}}5{{end}}{{if .labels}}6{{end}}{{if .list}}7{{end}}{{if .obj}}8{{end}}"
         "{{if .fn}}9{{end}}{{if \" \"}}10{{end}}",
         "12345678910"},
    }),
    varnok::testing::CaseName());

// One variable receives the element, not the index; two receive index or key first. Maps are
// visited in key order, which keeps the output stable. An integer n counts from 0 to n - 1, so .n,
// which is 3, gives 012. Empty, missing and zero inputs run the else branch. With = instead of :=,
// the outer variables keep the values of the last round, 2 and c. A break inside a nested with
// leaves the range as well, so neither x is printed nor the next element visited.
INSTANTIATE_TEST_SUITE_P(
    Range, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"array", "{{range .list}}{{.}}{{end}}", "abc"},
        {"array_index_and_element", "{{range $i, $e := .list}}{{$i}}{{$e}}{{end}}", "0a1b2c"},
        {"one_variable_is_element", "{{range $e := .list}}{{$e}}{{end}}", "abc"},
        {"map_in_key_order", "{{range $k, $v := .order}}{{$k}}={{$v}};{{end}}", "a=1;b=2;c=3;"},
        {"map_values", "{{range .order}}{{.}}{{end}}", "123"},
        {"empty_array_else", "{{range .emptylist}}x{{else}}empty{{end}}", "empty"},
        {"empty_map_else", "{{range .emptymap}}x{{else}}empty{{end}}", "empty"},
        {"missing_else", "{{range .missing}}x{{else}}none{{end}}", "none"},
        {"break", "{{range .list}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
        {"continue", "{{range .list}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
        {"break_in_nested_with", "{{range .list}}{{with .}}{{break}}{{end}}x{{end}}y", "y"},
        {"integer", "{{range 3}}{{.}}{{end}}", "012"},
        {"integer_variable", "{{range $i := 3}}{{$i}}{{end}}", "012"},
        {"integer_zero_else", "{{range 0}}x{{else}}none{{end}}", "none"},
        {"unsigned_integer", "{{range .n}}{{.}}{{end}}", "012"},
        {"body_variables_reset_each_time", "{{range .list}}{{$x := .}}{{$x}}{{end}}", "abc"},
        {"dollar_in_body", "{{range .list}}{{$.name}}{{end}}", "webwebweb"},
        {"assignment_form", "{{$i := 0}}{{$e := \"\"}}{{range $i, $e = .list}}{{end}}{{$i}}{{$e}}",
         "2c"},
        {"nested", "{{range .nums}}{{$n := .}}{{range $.list}}{{$n}}{{.}}{{end}}{{end}}",
         "1a1b1c2a2b2c"},
    }),
    varnok::testing::CaseName());

// Definitions are collected while parsing, so a template may be called above its define, and a
// define prints nothing where it stands. Without a pipeline the called template gets no data, not
// the caller's dot. A block defines a template and runs it at once, and it can be called again by
// name. A definition of white space alone may be replaced, while two with content are a parse
// error. The recursion drops a byte per call, from abc to bc to c, and stops when the empty string
// tests false.
INSTANTIATE_TEST_SUITE_P(
    Templates, Language,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"define_and_call", "{{define \"a\"}}A{{.}}{{end}}{{template \"a\" \"x\"}}", "Ax"},
        {"call_before_define", "{{template \"a\" .name}}{{define \"a\"}}<{{.}}>{{end}}", "<web>"},
        {"no_pipeline_means_no_data", "{{define \"a\"}}{{.}}{{end}}{{template \"a\"}}",
         "<no value>"},
        {"block", "{{block \"b\" .name}}[{{.}}]{{end}}", "[web]"},
        {"block_reused", "{{block \"b\" 1}}[{{.}}]{{end}}{{template \"b\" 2}}", "[1][2]"},
        {"empty_definition_replaced",
         "{{define \"a\"}}  {{end}}{{define \"a\"}}A{{end}}{{template \"a\"}}", "A"},
        {"recursion",
         "{{define \"r\"}}{{if .}}{{.}},{{template \"r\" (slice . 1)}}{{end}}{{end}}"
         "{{template \"r\" \"abc\"}}",
         "abc,bc,c,"},
        {"define_outside_output", "a{{define \"x\"}}X{{end}}b", "ab"},
    }),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::gotemplate
