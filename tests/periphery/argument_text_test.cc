// The argument errors of the peripheral classes as scripts see them, whole: the script
// position, the operation, the argument's name, what it must be and what it was.
#include <gtest/gtest.h>

#include <string>

#include "periphery_fixture.h"

namespace varnok::periphery {
namespace {

using varnok::testing::PeripheryTest;

// `statement` is the Lua code to run and `text` the complete error it must raise.
struct ArgumentTextCase {
  std::string name;
  std::string statement;
  std::string text;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ArgumentTextCase& c, std::ostream* out) { *out << c.name; }

class ArgumentTextTest : public PeripheryTest,
                         public ::testing::WithParamInterface<ArgumentTextCase> {};

TEST_P(ArgumentTextTest, NamesTheOperationAndTheArgument) {
  // Compares for equality, so a change in the position prefix, the quoting or the list of choices
  // fails here.
  EXPECT_EQ(lua().error(GetParam().statement), GetParam().text);
}

// Each statement has one fault, or its first fault is the one reported: GPIO('/dev/null', -1,
// 'in') has a good path and direction, so the error must name line. SecondLine puts the call after
// a newline to show that the position follows the calling line. The lambda turns names into test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, ArgumentTextTest,
    ::testing::Values(
        ArgumentTextCase{"MissingString", "GPIO()",
                         "[string \"test\"]:1: GPIO: path must be a string (got no value)"},
        ArgumentTextCase{
            "IntegerRange", "GPIO('/dev/null', -1, 'in')",
            "[string \"test\"]:1: GPIO: line must be an integer from 0 to 4294967295 (got -1)"},
        ArgumentTextCase{
            "Choice", "GPIO('/dev/null', 0, 'up')",
            "[string \"test\"]:1: GPIO: direction must be one of \"in\", \"out\", \"low\", "
            "\"high\" (got \"up\")"},
        ArgumentTextCase{"Boolean",
                         "GPIO{path = '/dev/null', line = 0, direction = 'in', "
                         "inverted = 1}",
                         "[string \"test\"]:1: GPIO: inverted must be a boolean (got number)"},
        ArgumentTextCase{"NumberForString", "LED(5)",
                         "[string \"test\"]:1: LED: name must be a string (got number)"},
        ArgumentTextCase{"SecondLine", "local x = 1\nI2C({})",
                         "[string \"test\"]:2: I2C: device must be a string (got table)"}),
    [](const ::testing::TestParamInfo<ArgumentTextCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnok::periphery
