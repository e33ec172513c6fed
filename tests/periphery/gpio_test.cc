// GPIO without a GPIO chip: argument checking, the line flags sent to the kernel, and the
// errors for paths that are missing or no GPIO chip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/gpio.h>

#include <string>

#include "gpio_line.h"
#include "periphery_fixture.h"
#include "varnok/testing/case_name.h"

namespace varnok::periphery {
namespace {

using varnok::testing::open_descriptor_count;
using varnok::testing::PeripheryTest;

using ::testing::HasSubstr;

// `code` is Lua run in the fixture's state, where MISSING and PLAIN_FILE are globals holding
// paths.
struct ErrorCase {
  std::string name;
  std::string code;
  std::string message;  // expected part of the error
};

// Failure output shows the Lua call itself, which says more than the case name.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.code; }

class GpioArgumentTest : public PeripheryTest, public ::testing::WithParamInterface<ErrorCase> {};

// MISSING does not exist, so these also show that arguments are checked before anything is
// opened.
TEST_P(GpioArgumentTest, IsRefusedBeforeOpening) {
  // Were a check to move behind the open, the error would become "GPIO open: No such file or
  // directory" and the expected part would be missing. A substring is enough, as the script
  // position in front does not matter here.
  EXPECT_THAT(lua().error(GetParam().code), HasSubstr(GetParam().message));
}

// Limits are tried one step outside: 2^32 is one more than the largest line number, 4294967295,
// and 32 bytes is one more than a name or label may have, since the kernel's 32-byte fields
// include the ending NUL. GPIO() reports "no value" but GPIO{} "nil", because an absent table
// field reads as nil. BothPolarities shows that active_low = false still counts as given.
// ArrayPart also lacks a path, yet the unknown key 1 is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioArgumentTest,
    ::testing::Values(
        ErrorCase{"NoPath", "GPIO()", "GPIO: path must be a string (got no value)"},
        ErrorCase{"NoLine", "GPIO(MISSING)",
                  "GPIO: line must be an integer from 0 to 4294967295 (got no value)"},
        ErrorCase{"NegativeLine", "GPIO(MISSING, -1, 'in')", "(got -1)"},
        ErrorCase{"LineTooLarge", "GPIO(MISSING, 2^32, 'in')", "(got 4294967296)"},
        ErrorCase{"FractionalLine", "GPIO(MISSING, 1.5, 'in')", "(got 1.5)"},
        ErrorCase{"TableLine", "GPIO(MISSING, {}, 'in')", "line must be an integer"},
        ErrorCase{"EmptyLineName", "GPIO(MISSING, '', 'in')",
                  "GPIO: a line name must have 1 to 31 bytes"},
        ErrorCase{"LongLineName", "GPIO(MISSING, string.rep('x', 32), 'in')",
                  "a line name must have 1 to 31 bytes"},
        ErrorCase{"NoDirection", "GPIO(MISSING, 3)",
                  R"(GPIO: direction must be one of "in", "out", "low", "high" (got no value))"},
        ErrorCase{"BadDirection", "GPIO(MISSING, 3, 'sideways')", R"((got "sideways"))"},
        ErrorCase{"EmptyTable", "GPIO{}", "GPIO: path must be a string (got nil)"},
        ErrorCase{"EdgeOnOutput",
                  "GPIO{path = MISSING, line = 3, direction = 'out', edge = 'rising'}",
                  "GPIO: edge detection needs direction \"in\""},
        ErrorCase{"DriveOnInput",
                  "GPIO{path = MISSING, line = 3, direction = 'in', drive = 'open_drain'}",
                  "GPIO: a drive mode needs an output direction"},
        ErrorCase{"BadEdge", "GPIO{path = MISSING, line = 3, direction = 'in', edge = 'up'}",
                  R"(edge must be one of "none", "rising", "falling", "both" (got "up"))"},
        ErrorCase{"BadBias", "GPIO{path = MISSING, line = 3, direction = 'in', bias = 'pullup'}",
                  R"(bias must be one of "default", "pull_up", "pull_down", "disable")"},
        ErrorCase{"BadDrive",
                  "GPIO{path = MISSING, line = 3, direction = 'out', drive = 'push_pull'}",
                  R"(drive must be one of "default", "open_drain", "open_source")"},
        ErrorCase{"InvertedText",
                  "GPIO{path = MISSING, line = 3, direction = 'in', inverted = 'yes'}",
                  "GPIO: inverted must be a boolean (got string)"},
        ErrorCase{"BothPolarities",
                  "GPIO{path = MISSING, line = 3, direction = 'in', inverted = true, "
                  "active_low = false}",
                  "GPIO: give either inverted or active_low, not both"},
        ErrorCase{"LongLabel",
                  "GPIO{path = MISSING, line = 3, direction = 'in', label = string.rep('x', 32)}",
                  "GPIO: label must have at most 31 bytes"},
        ErrorCase{"UnknownOption",
                  "GPIO{path = MISSING, line = 3, direction = 'in', colour = 'red'}",
                  R"(GPIO: unknown option "colour")"},
        ErrorCase{"ArrayPart", "GPIO{MISSING, 3, 'in'}", "GPIO: unknown option 1"}),
    varnok::testing::CaseName());

// A separate suite without parameters, for calls whose arguments are valid and which therefore get
// as far as the device.
class GpioDeviceTest : public PeripheryTest {};

TEST_F(GpioDeviceTest, MissingChipFailsToOpen) {
  // All arguments are valid, so the first thing to fail is opening the path.
  EXPECT_THAT(lua().error("GPIO(MISSING, 0, 'in')"),
              HasSubstr("GPIO open: No such file or directory"));
  // The table form with a line name instead of a number and with bias, drive and polarity set;
  // reaching the open error proves that this combination passes the checks.
  EXPECT_THAT(lua().error("GPIO{path = MISSING, line = 'LED', direction = 'high', "
                          "active_low = true, bias = 'pull_up', drive = 'open_source'}"),
              HasSubstr("GPIO open: No such file or directory"));
}

TEST_F(GpioDeviceTest, FileThatIsNoChipIsRefusedWithoutLeakingDescriptors) {
  // A plain file opens without trouble; the chip info request is the first step it cannot answer,
  // so by then a descriptor exists that the error path has to close.
  EXPECT_THAT(lua().error("GPIO(PLAIN_FILE, 0, 'in')"),
              HasSubstr("GPIO get chip info: Inappropriate ioctl for device"));
  // Counted after one failed call, so anything opened once for good by that call is already in the
  // baseline.
  size_t before = open_descriptor_count();
  // Makes 40 failing calls, half with a line number and half with a line name, to cover both ways
  // of choosing a line. The asserts turn an unexpected success into an error. One leaked
  // descriptor per call would raise the count by 40. The collection at the end finalizes dropped
  // objects before the second count.
  lua().values(R"(
    for i = 1, 20 do
      assert(not pcall(GPIO, PLAIN_FILE, i, 'out'))
      assert(not pcall(GPIO, PLAIN_FILE, 'name', 'in'))
    end
    collectgarbage())");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_F(GpioDeviceTest, ClassTableIsCallableAndNamed) {
  // GPIO is called like a function elsewhere in these tests, yet it is a table with its own string
  // form.
  EXPECT_EQ(lua().values("return type(GPIO), tostring(GPIO)"),
            (std::vector<std::string>{"table", "GPIO class"}));
}

// Pairs a line configuration with the exact flag word expected for it.
struct FlagsCase {
  std::string name;
  // The cases fill this by position: direction, edge, bias, drive, inverted. Reordering the
  // members would change what the cases mean.
  GpioLineConfig config;
  // 64 bits wide, like the flags field of the kernel's version 2 line requests.
  uint64_t flags;
};

void PrintTo(const FlagsCase& c, std::ostream* out) { *out << c.name; }

// Needs no Lua state or files, as line_flags works on the configuration alone.
class GpioFlagsTest : public ::testing::TestWithParam<FlagsCase> {};

TEST_P(GpioFlagsTest, MatchTheLineRequest) {
  // Each configuration must also be one that validate accepts, so no flags are pinned down for a
  // combination that is refused.
  EXPECT_TRUE(validate(GetParam().config).ok());
  // Compares the whole word, so an extra bit fails as well as a missing one.
  EXPECT_EQ(line_flags(GetParam().config), GetParam().flags);
}

// The empty configuration shows the defaults: a plain input with no other bit. Default bias, no
// edge and default drive add nothing. OutputHigh expects only the output flag, so the initial
// level is not part of this word. Detecting both edges is the rising and falling bits together,
// and inverted adds ACTIVE_LOW to inputs and outputs alike.
INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioFlagsTest,
    ::testing::Values(FlagsCase{"Input", {}, GPIO_V2_LINE_FLAG_INPUT},
                      FlagsCase{"OutputHigh",
                                {GpioDirection::kOutHigh, GpioEdge::kNone, GpioBias::kDefault,
                                 GpioDrive::kDefault, false},
                                GPIO_V2_LINE_FLAG_OUTPUT},
                      FlagsCase{"BothEdgesPullUpInverted",
                                {GpioDirection::kIn, GpioEdge::kBoth, GpioBias::kPullUp,
                                 GpioDrive::kDefault, true},
                                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                    GPIO_V2_LINE_FLAG_EDGE_FALLING |
                                    GPIO_V2_LINE_FLAG_BIAS_PULL_UP | GPIO_V2_LINE_FLAG_ACTIVE_LOW},
                      FlagsCase{"FallingPullDown",
                                {GpioDirection::kIn, GpioEdge::kFalling, GpioBias::kPullDown,
                                 GpioDrive::kDefault, false},
                                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_FALLING |
                                    GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN},
                      FlagsCase{"RisingBiasDisabled",
                                {GpioDirection::kIn, GpioEdge::kRising, GpioBias::kDisable,
                                 GpioDrive::kDefault, false},
                                GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING |
                                    GPIO_V2_LINE_FLAG_BIAS_DISABLED},
                      FlagsCase{"OpenDrain",
                                {GpioDirection::kOutLow, GpioEdge::kNone, GpioBias::kDefault,
                                 GpioDrive::kOpenDrain, false},
                                GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_OPEN_DRAIN},
                      FlagsCase{"OpenSourceInverted",
                                {GpioDirection::kOutLow, GpioEdge::kNone, GpioBias::kPullDown,
                                 GpioDrive::kOpenSource, true},
                                GPIO_V2_LINE_FLAG_OUTPUT | GPIO_V2_LINE_FLAG_OPEN_SOURCE |
                                    GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN |
                                    GPIO_V2_LINE_FLAG_ACTIVE_LOW}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::periphery
