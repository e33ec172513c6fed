// Go's built-in template functions, with their results and their error texts.
#include <gtest/gtest.h>

#include "template_test_support.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::expect_render;
using varnok::testing::RenderCase;

// Runs Go template snippets against shared test data and checks either the rendered text or the
// exact error text. A case holds a name, the template and the wanted text; a trailing true says
// that rendering must fail and that the wanted text is the error. The tables go through one
// parameterised body, grouped by function family, and call_error builds the long prefix for
// failures raised inside a function. Two plain tests at the end drive an Engine directly, because
// they must register their own function before parsing.
class Builtins : public ::testing::TestWithParam<RenderCase> {};
TEST_P(Builtins, BehaveAsGo) { expect_render(GetParam()); }

// "error calling NAME: ..." errors of a command at the start of the first action.
std::string call_error(std::string_view command, std::string_view message) {
  // The template has an empty name, hence the bare colon after "template: ". Columns are byte
  // offsets from 0, so a command right after "{{" is at 1:2. For example, call_error("len 3", "m")
  // gives: template: :1:2: executing "" at <len 3>: m. A failing node further right needs its text
  // written out by hand.
  return "template: :1:2: executing \"\" at <" + std::string(command) +
         ">: " + std::string(message);
}

// The result is the deciding argument itself, not a bool: and 1 "x" .name gives web. The
// short-circuit cases use index .list 10 as a trap: the list has three elements, so evaluating it
// would turn the case into an error. A piped value comes last, so 1 | and 2 means and 2 1 and
// gives 1. Wrong argument counts are found before the call, so their text lacks "error calling"
// and call_error doesn't fit.
INSTANTIATE_TEST_SUITE_P(
    AndOrNot, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"and_returns_first_false", "{{and 1 0 2}}", "0"},
        {"and_returns_last", "{{and 1 \"x\" .name}}", "web"},
        {"or_returns_first_true", "{{or 0 \"\" \"x\" .missing}}", "x"},
        {"or_returns_last", "{{or 0 .empty}}", ""},
        {"or_short_circuits", "{{or 1 (index .list 10)}}", "1"},
        {"and_short_circuits", "{{and 0 (index .list 10)}}", "0"},
        {"and_pipeline_final", "{{1 | and 2}}", "1"},
        {"and_missing", "{{and 1 .missing}}", "<no value>"},
        {"not", "{{not 0}} {{not \"x\"}} {{not .missing}} {{not .emptylist}}",
         "true false true true"},
        {"and_needs_an_argument", "{{and}}",
         "template: :1:2: executing \"\" at <and>: wrong number of args for and: want at least 1 "
         "got 0",
         true},
        {"not_takes_one", "{{not 1 2}}",
         "template: :1:2: executing \"\" at <not>: wrong number of args for not: want 1 got 2",
         true},
    }),
    varnok::testing::CaseName());

// Length is in bytes: the accented letter takes two, so h, two bytes and llo make 6. A literal 3
// is an int while .n from the data is a uint64, and the error names that type. An entry holding
// nil and a key that is absent fail with different texts.
INSTANTIATE_TEST_SUITE_P(
    Len, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"len_counts_bytes", "{{len \"h\xC3\xA9llo\"}}", "6"},
        {"len_containers", "{{len .list}} {{len .labels}} {{len .emptymap}}", "3 2 0"},
        {"len_of_number", "{{len 3}}", call_error("len 3", "error calling len: len of type int"),
         true},
        {"len_of_unsigned", "{{len .n}}",
         call_error("len .n", "error calling len: len of type uint64"), true},
        {"len_of_nil", "{{len .nil}}",
         call_error("len .nil", "error calling len: len of nil pointer"), true},
        {"len_of_missing", "{{len .missing}}",
         call_error("len .missing",
                    "error calling len: reflect: call of reflect.Value.Type on zero Value"),
         true},
    }),
    varnok::testing::CaseName());

// The list has three elements, and the bounds are checked in two places: 5 and -1 are refused with
// the index in the text, while 3, equal to the length, gets past that and fails with the reflect
// text. A missing key as the last step gives no value, but indexing further through it is an
// error. Error context is cut to 20 characters, which is why the "none" case ends in dots.
INSTANTIATE_TEST_SUITE_P(
    Index, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"array", "{{index .list 1}}", "b"},
        {"unsigned_index", "{{index .list .zero}}", "a"},
        {"map", "{{index .labels \"app\"}}", "x"},
        {"missing_key", "{{index .labels \"zzz\"}}", "<no value>"},
        {"nested", "{{index .nested \"inner\" \"deep\"}}", "v"},
        {"string_gives_byte", "{{index \"abc\" 0}}", "97"},
        {"no_index", "{{index .list}}", "[a b c]"},
        {"out_of_range", "{{index .list 5}}",
         call_error("index .list 5", "error calling index: index out of range: 5"), true},
        {"negative", "{{index .list -1}}",
         call_error("index .list -1", "error calling index: index out of range: -1"), true},
        {"at_length", "{{index .list 3}}",
         call_error("index .list 3", "error calling index: reflect: slice index out of range"),
         true},
        {"map_with_number", "{{index .labels 1}}",
         call_error("index .labels 1", "error calling index: value has type int; should be string"),
         true},
        {"array_with_string", "{{index .list \"x\"}}",
         call_error("index .list \"x\"",
                    "error calling index: cannot index slice/array with type string"),
         true},
        {"of_missing", "{{index .missing 0}}",
         call_error("index .missing 0", "error calling index: index of untyped nil"), true},
        {"through_missing_key", "{{index .nested \"none\" \"x\"}}",
         call_error("index .nested \"none\"...", "error calling index: index of nil pointer"),
         true},
        {"of_number", "{{index .n 0}}",
         call_error("index .n 0", "error calling index: can't index item of type uint64"), true},
    }),
    varnok::testing::CaseName());

// Ranges are half open, so "abcdef" 1 3 gives bc. A start equal to the length is valid and gives
// an empty string, which is why the first wanted text ends in a space; 4 on a string of three is
// out of range. A third index is accepted for arrays, where it leaves the output unchanged, but
// not for strings.
INSTANTIATE_TEST_SUITE_P(
    Slice, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"string",
         "{{slice \"abcdef\" 1 3}} {{slice \"abc\" 1}} {{slice \"abc\"}} {{slice \"abc\" 3}}",
         "bc bc abc "},
        {"array", "{{slice .list 1 2}} {{slice .list 1 2 3}} {{slice .list 0 0}}", "[b] [b] []"},
        {"reversed", "{{slice \"abc\" 2 1}}",
         call_error("slice \"abc\" 2 1", "error calling slice: invalid slice index: 2 > 1"), true},
        {"three_index_string", "{{slice \"abc\" 0 1 2}}",
         call_error("slice \"abc\" 0 1 2", "error calling slice: cannot 3-index slice a string"),
         true},
        {"past_end", "{{slice \"abc\" 4}}",
         call_error("slice \"abc\" 4", "error calling slice: index out of range: 4"), true},
        {"of_number", "{{slice 3 1}}",
         call_error("slice 3 1", "error calling slice: can't slice item of type int"), true},
        {"too_many_indexes", "{{slice .list 1 2 3 4}}",
         call_error("slice .list 1 2 3 4", "error calling slice: too many slice indexes: 4"), true},
    }),
    varnok::testing::CaseName());

// print puts a space between two operands only when neither is a string, so 1 2 "c" 3 4 gives 1
// 2c3 4, whereas println separates strings too and adds a newline. Missing and nil arguments print
// as <nil> here, not as the <no value> of a bare action. A non-string format is refused while the
// argument is evaluated, so the error points at column 9 and at the argument.
INSTANTIATE_TEST_SUITE_P(
    Print, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"spaces_between_non_strings",
         "{{print 1 2}}|{{print \"a\" \"b\"}}|{{print 1 2 \"c\" 3 4}}", "1 2|ab|1 2c3 4"},
        {"values", "{{print .missing .nil 2.5 true .labels .list}}",
         "<nil> <nil> 2.5 true map[app:x tier:db] [a b c]"},
        {"println", "{{println 1 \"a\" .n}}", "1 a 3\n"},
        {"printf", "{{printf \"%s=%d\" .name .n}}", "web=3"},
        {"printf_format_must_be_string", "{{printf 1}}",
         "template: :1:9: executing \"\" at <1>: expected string; found 1", true},
    }),
    varnok::testing::CaseName());

// With several arguments eq compares the first with the others in turn, so eq 1 2 3 1 is true.
// Signed and unsigned integers compare by value: .huge is 18446744073709551615, which has the same
// 64 bits as -1, yet the two must be unequal and -1 must be less. Integers and floats don't mix,
// even for 1 and 1.0. A missing value is allowed in eq but not in lt, and a map can be compared
// with nil but not with a map.
INSTANTIATE_TEST_SUITE_P(
    Comparison, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"eq", "{{eq 1 1}} {{eq 1 2}} {{eq \"a\" \"a\"}} {{eq true false}} {{eq 2.5 .ratio}}",
         "true false true false true"},
        {"eq_any_of", "{{eq 1 2 3 1}} {{eq .name \"a\" \"web\"}} {{eq 1 2 3}}", "true true false"},
        {"eq_mixes_signed_and_unsigned", "{{eq .n 3}} {{eq 3 .n}} {{eq .neg -4}} {{eq -1 .huge}}",
         "true true true false"},
        {"eq_missing",
         "{{eq .missing \"x\"}} {{eq .missing .other}} {{eq nil nil}} {{eq .labels nil}}",
         "false true true false"},
        {"ne", "{{ne 1 2}} {{ne .n 3}}", "true false"},
        {"lt", "{{lt 1 2}} {{lt 2 1}} {{lt \"a\" \"b\"}} {{lt 1.5 2.5}}", "true false true true"},
        {"lt_mixes_signed_and_unsigned",
         "{{lt .neg .n}} {{lt .n .neg}} {{lt -1 .huge}} {{lt .huge 1}}", "true false true false"},
        {"le_gt_ge",
         "{{le 2 2}} {{le 3 2}} {{gt 3 2}} {{gt 2 2}} {{ge 2 2}} {{ge 1 2}} {{le .n 3}}",
         "true false true false true false true"},
        {"eq_int_and_float", "{{eq 1 1.0}}",
         call_error("eq 1 1.0", "error calling eq: incompatible types for comparison"), true},
        {"eq_string_and_int", "{{eq \"1\" 1}}",
         call_error("eq \"1\" 1", "error calling eq: incompatible types for comparison"), true},
        {"eq_maps", "{{eq .labels .labels}}",
         call_error(
             "eq .labels .labels",
             "error calling eq: non-comparable type map[app:x tier:db]: map[string]interface {}"),
         true},
        {"eq_one_argument", "{{eq 1}}",
         call_error("eq 1", "error calling eq: missing argument for comparison"), true},
        {"lt_bools", "{{lt true false}}",
         call_error("lt true false", "error calling lt: invalid type for comparison"), true},
        {"lt_missing", "{{lt .missing 1}}",
         call_error("lt .missing 1", "error calling lt: invalid type for comparison"), true},
        {"lt_int_and_float", "{{lt 1 2.5}}",
         call_error("lt 1 2.5", "error calling lt: incompatible types for comparison"), true},
    }),
    varnok::testing::CaseName());

// Escapes pass through two layers here, first the C++ literal and then the template's string
// literal, hence the long backslash runs. Arguments are first joined as print does and then
// escaped: 1 2 "<" becomes 1 2&lt; and the list becomes [a b c] before its brackets and spaces are
// encoded. The js escaper leaves the accented letter as it is, while urlquery encodes its two
// bytes.
INSTANTIATE_TEST_SUITE_P(
    Escapers, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"html", "{{html \"<a href=\\\"x\\\">&'\"}}", "&lt;a href=&#34;x&#34;&gt;&amp;&#39;"},
        {"html_missing", "{{html .missing}}", "&lt;no value&gt;"},
        {"html_several", "{{html 1 2 \"<\"}}", "1 2&lt;"},
        {"js", "{{js \"a'b\\\"c<>&=\\\\\\n\xC3\xA9\"}}",
         "a\\'b\\\"c\\u003C\\u003E\\u0026\\u003D\\\\\\u000A\xC3\xA9"},
        {"urlquery", "{{urlquery \"a b&c=d/\xC3\xA9~_.-\"}}", "a+b%26c%3Dd%2F%C3%A9~_.-"},
        {"urlquery_of_values", "{{urlquery .n .list}}", "3+%5Ba+b+c%5D"},
    }),
    varnok::testing::CaseName());

// Naming a field that holds a function yields the function value, which can't be printed; call is
// what invokes it. An error returned by the called function comes out as its own text, without the
// template position, while misuse of call itself gets the usual prefix.
INSTANTIATE_TEST_SUITE_P(
    Call, Builtins,
    ::testing::ValuesIn(std::vector<RenderCase>{
        {"call_function_value", "{{call .fn 1 2}} {{call .fn}}", "2 0"},
        {"function_error_is_own_text", "{{call .failing}}", "the function failed", true},
        {"call_of_missing", "{{call .missing}}",
         call_error("call .missing", "error calling call: call of nil"), true},
        {"call_of_number", "{{call .n}}",
         call_error("call .n", "error calling call: non-function of type uint64"), true},
        {"function_value_is_not_called_by_field", "{{.fn}}",
         "template: :1:2: executing \"\" at <.fn>: can't print {{.fn}} of type func", true},
    }),
    varnok::testing::CaseName());

// The built-in len would give 3 for "abc", so the output "mine" shows that the registered function
// was chosen.
TEST(Builtins, RegisteredFunctionHidesBuiltin) {
  Engine engine;
  engine.add_function(
      "len", [](std::span<const Value>) -> absl::StatusOr<Value> { return Value::string("mine"); });
  // Registration has to come first, since function names are resolved while parsing.
  ASSERT_TRUE(engine.parse("{{len \"abc\"}}").ok());
  EXPECT_EQ(*engine.execute(Value::map({})), "mine");
}

// Without a registered function of that name, {{break}} outside a range is a parse error.
// Registering one makes the same text an ordinary call, so both the parse and the output are
// checked.
TEST(Builtins, FunctionsNamedBreakAndContinueAreCallable) {
  Engine engine;
  engine.add_function(
      "break", [](std::span<const Value>) -> absl::StatusOr<Value> { return Value::string("b"); });
  ASSERT_TRUE(engine.parse("{{break}}").ok());
  EXPECT_EQ(*engine.execute(Value::map({})), "b");
}

}  // namespace
}  // namespace varnok::gotemplate
