// Go's fmt as printf and printing use it: verbs, flags, widths, precisions, argument indexes,
// the error markers for bad verbs and argument counts, and how floats print.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "template_test_support.h"
#include "varnok/testing/case_name.h"

namespace varnok::gotemplate {
namespace {

using varnok::testing::A;
using varnok::testing::B;
using varnok::testing::D;
using varnok::testing::I;
using varnok::testing::M;
using varnok::testing::render;
using varnok::testing::S;
using varnok::testing::U;

// Checks printf formatting by running it through a real template rather than calling a formatter
// directly. A case holds the format, its arguments and the wanted output; the test body writes a
// template with one index expression for each argument, renders it, and compares the text. Bad
// verbs and wrong argument counts are also expected to render successfully, since their markers
// are part of the output.
struct FormatCase {
  std::string format;
  Array args;
  std::string want;
};
// GoogleTest finds this overload through the type's namespace, so it must stay beside FormatCase.
// Failures then show the format string instead of raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.format; }

class Printf : public ::testing::TestWithParam<FormatCase> {};

// printf is called through a template with the arguments bound to $.args.
TEST_P(Printf, FormatsAsGo) {
  const FormatCase& c = GetParam();
  std::string text = "{{printf .format";
  // Two arguments give {{printf .format (index .args 0) (index .args 1)}}. The parentheses make
  // each index call a single argument. As format and values travel as data, they need no template
  // quoting and keep their exact types.
  for (size_t i = 0; i < c.args.size(); ++i) text += " (index .args " + std::to_string(i) + ")";
  text += "}}";
  const auto got = render(text, M({{"format", S(c.format)}, {"args", A(c.args)}}));
  // Must hold before *got is read below; on failure the status explains why.
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(*got, c.want);
}

// A precision sets the least number of digits and turns zero padding off, so %08.3d of 7 gives
// five spaces and 007. Zero with precision 0 prints no digits. The sign counts towards the width:
// %06d of -42 is -00042. Negative numbers in hexadecimal are a sign and a magnitude, not two's
// complement. With %#v an unsigned value prints in hexadecimal and a signed one in decimal.
INSTANTIATE_TEST_SUITE_P(
    Integers, Printf,
    ::testing::ValuesIn(std::vector<FormatCase>{
        {"%d", {I(42)}, "42"},
        {"%5d|%-5d|%05d", {I(42), I(42), I(42)}, "   42|42   |00042"},
        {"%+d % d %+d", {I(42), I(42), I(-42)}, "+42  42 -42"},
        {"%x %X %#x %o %#o %b %O",
         {I(255), I(255), I(255), I(8), I(8), I(5), I(8)},
         "ff FF 0xff 10 010 101 0o10"},
        {"%x %#x", {I(-255), I(-255)}, "-ff -0xff"},
        {"%.3d|%8.3d|%-8.3d|%08.3d", {I(7), I(7), I(7), I(7)}, "007|     007|007     |     007"},
        {"%.0d|%5.0d|", {I(0), I(0)}, "|     |"},
        {"%06d|%+06d", {I(-42), I(42)}, "-00042|+00042"},
        {"%c%c %q %+q %U %#U",
         {I(65), I(0x1F600), I(65), I(0x1F600), I(65), I(0x1F600)},
         "A\xF0\x9F\x98\x80 'A' '\\U0001f600' U+0041 U+1F600 '\xF0\x9F\x98\x80'"},
        {"%d %v %x", {U(18446744073709551615u), U(3), U(255)}, "18446744073709551615 3 ff"},
        {"%#v %#v", {U(3), I(3)}, "0x3 3"},
    }),
    varnok::testing::ShortCaseName());

// Exact halves round to the even digit: 2.5 gives 2, 3.5 gives 4 and 0.5 gives 0. Plain %v uses
// the shortest digits that identify the value and changes to exponent form at exponent 6, so
// 123456 stays but 1234567 becomes 1.234567e+06. Infinity is padded with spaces even under the
// zero flag. For %b, 4503599627370496 is 2 to the power 52, so with p-52 it equals 1.
INSTANTIATE_TEST_SUITE_P(
    Floats, Printf,
    ::testing::ValuesIn(std::vector<FormatCase>{
        {"%f %.2f %.0f %.0f %.0f",
         {D(2.5), D(3.14159), D(2.5), D(3.5), D(0.5)},
         "2.500000 3.14 2 4 0"},
        {"%e %E %.2e", {D(1234.5678), D(1234.5678), D(0)}, "1.234568e+03 1.234568E+03 0.00e+00"},
        {"%g %g %g %.3g %.3g %G",
         {D(1234.5678), D(1e21), D(1e-7), D(1234.5678), D(1.0), D(1e-7)},
         "1234.5678 1e+21 1e-07 1.23e+03 1 1E-07"},
        {"%8.2f|%-8.2f|%08.2f|%+.1f|% .1f",
         {D(3.14159), D(3.14159), D(-3.14159), D(2.5), D(2.5)},
         "    3.14|3.14    |-0003.14|+2.5| 2.5"},
        {"%v %v %v %v %v",
         {D(0.1), D(1e-5), D(1e20), D(123456), D(1234567)},
         "0.1 1e-05 1e+20 123456 1.234567e+06"},
        {"%v %v %v", {D(1.0 / 3), D(-0.0), D(100)}, "0.3333333333333333 -0 100"},
        {"%x %X %.1x", {D(1.0), D(3.0), D(1.5)}, "0x1p+00 0X1.8P+01 0x1.8p+00"},
        {"%v %v %v %5.1f|%05v",
         {D(std::numeric_limits<double>::infinity()), D(-std::numeric_limits<double>::infinity()),
          D(std::nan("")), D(std::numeric_limits<double>::infinity()),
          D(-std::numeric_limits<double>::infinity())},
         "+Inf -Inf NaN  +Inf| -Inf"},
        {"%b", {D(1.0)}, "4503599627370496p-52"},
    }),
    varnok::testing::ShortCaseName());

// Precision counts characters for %s, so %.2s keeps the two-byte letter whole, but input bytes for
// %x, where %.1x of "hi" gives 68. The zero flag pads strings with spaces. %#q uses backquotes
// unless the text contains one, and then falls back to double quotes.
INSTANTIATE_TEST_SUITE_P(Strings, Printf,
                         ::testing::ValuesIn(std::vector<FormatCase>{
                             {"%s|%10s|%-10s|%05s|%05x",
                              {S("hi"), S("hi"), S("hi"), S("ab"), S("a")},
                              "hi|        hi|hi        |   ab|   61"},
                             {"%.1s|%.2s|%5.1s",
                              {S("h\xC3\xA9llo"), S("h\xC3\xA9llo"), S("h\xC3\xA9llo")},
                              "h|h\xC3\xA9|    h"},
                             {"%q %+q %#q %#q",
                              {S("hi\n\xC3\xA9"), S("\xC3\xA9"), S("a"), S("a`b")},
                              "\"hi\\n\xC3\xA9\" \"\\u00e9\" `a` \"a`b\""},
                             {"%q", {S("\x01\x7F\xFF\t\\\"")}, "\"\\x01\\x7f\\xff\\t\\\\\\\"\""},
                             {"%x %X % x %#x %.1x",
                              {S("hi"), S("hi"), S("hi"), S("hi"), S("hi")},
                              "6869 6869 68 69 0x6869 68"},
                             {"%t %v %5t|", {B(true), B(false), B(true)}, "true false  true|"},
                             {"%v", {S("x")}, "x"},
                         }),
                         varnok::testing::ShortCaseName());

// The verb is applied to the elements, so %s on a map with a number puts the error marker inside
// the brackets. Map keys are sorted, b before a in the input notwithstanding. Objects print like
// Go structs, in braces, with field names under %+v.
INSTANTIATE_TEST_SUITE_P(
    Containers, Printf,
    ::testing::ValuesIn(std::vector<FormatCase>{
        {"%v %s %d",
         {M({{"b", U(2)}, {"a", U(1)}}), A({S("a"), S("b")}), A({U(1), U(2)})},
         "map[a:1 b:2] [a b] [1 2]"},
        {"%q %x", {A({S("a"), S("b")}), A({S("a"), S("b")})}, "[\"a\" \"b\"] [61 62]"},
        {"%s", {M({{"a", U(1)}})}, "map[a:%!s(uint64=1)]"},
        {"%#v", {A({S("a"), U(1), Value::nil()})}, "[]interface {}{\"a\", 0x1, interface {}(nil)}"},
        {"%#v", {M({{"a", S("x")}, {"b", I(2)}})}, "map[string]interface {}{\"a\":\"x\", \"b\":2}"},
        {"%v %+v",
         {Value::object({{"X", U(1)}, {"Y", S("y")}}), Value::object({{"X", U(1)}})},
         "{1 y} {X:1}"},
        {"%T %T %T %T %T %T %T",
         {I(1), U(1), D(1), S(""), B(true), M({}), A({})},
         "int uint64 float64 string bool map[string]interface {} []interface {}"},
    }),
    varnok::testing::ShortCaseName());

// Leftover arguments are listed as EXTRA, but not once the format has used an explicit index: the
// BADINDEX case leaves its argument unused and reports nothing more. A bad * width or precision
// still consumes its argument, and the next one is then formatted normally. A width that is too
// large ends the directive as NOVERB, which leaves the 1 over as EXTRA.
INSTANTIATE_TEST_SUITE_P(
    Errors, Printf,
    ::testing::ValuesIn(std::vector<FormatCase>{
        {"%d %s %d %z",
         {S("x"), I(1), D(2.5), I(1)},
         "%!d(string=x) %!s(int=1) %!d(float64=2.5) %!z(int=1)"},
        {"%d %d", {I(1)}, "1 %!d(MISSING)"},
        {"%d", {I(1), I(2), S("a")}, "1%!(EXTRA int=2, string=a)"},
        {"%!", {}, "%!!(MISSING)"},
        {"abc%", {}, "abc%!(NOVERB)"},
        {"100%% %5%", {}, "100% %"},
        {"%[2]d %[1]d", {I(1), I(2)}, "2 1"},
        {"%[3]d %[0]d %[x]d", {I(1)}, "%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)"},
        {"%*d|%-*d|%.*f", {I(5), I(42), I(5), I(42), I(2), D(3.14159)}, "   42|42   |3.14"},
        {"%*d", {S("x"), I(1)}, "%!(BADWIDTH)1"},
        {"%.*d", {I(-1), I(1)}, "%!(BADPREC)1"},
        {"%v %d %s", {Value::nil(), Value::nil(), Value()}, "<nil> %!d(<nil>) %!s(<nil>)"},
        {"%5z", {I(1)}, "%!z(int=    1)"},
        {"%100000000d", {I(1)}, "%!(NOVERB)%!(EXTRA int=1)"},
        {"%T", {Value::nil()}, "<nil>"},
    }),
    varnok::testing::ShortCaseName());

}  // namespace
}  // namespace varnok::gotemplate
