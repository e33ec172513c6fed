// LED against a directory laid out like /sys/class/leds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "periphery_fixture.h"
#include "varnok/testing/case_name.h"

namespace varnok::periphery {
namespace {

using varnok::testing::open_descriptor_count;
using varnok::testing::PeripheryTest;
using varnok::testing::read_file;
using varnok::testing::write_file;

using ::testing::HasSubstr;

// Scripts act on a global `led` opened on led0, and the tests check both ends: the values Lua
// reads back and the text left in the files under led_root(). The base SetUp writes those files
// anew for each test, so a test starts with brightness 0 of 255 and "timer" as the active trigger.
class LedTest : public PeripheryTest {
 protected:
  void SetUp() override {
    PeripheryTest::SetUp();
    // A fatal assertion in the base SetUp leaves that function alone, not this one. Without this
    // check lua() would dereference a runner that was never created.
    if (HasFatalFailure()) return;
    lua().values("led = LED('led0')");
  }

  std::filesystem::path file(const char* name) { return led_root() / "led0" / name; }

  // sysfs takes each write as the whole value; in a plain file an older, longer value may
  // remain after the newline, as it would not on sysfs.
  std::string brightness_written() {
    // If "0\n" is written over "255\n" without truncation, the file holds "0\n5\n" and this gives
    // "0". Text with no newline comes back whole, because find() then returns npos.
    std::string text = read_file(file("brightness"));
    return text.substr(0, text.find('\n'));
  }
};

TEST_F(LedTest, WriteSetsTheBrightnessFile) {
  // `true` stands for the value in max_brightness, here 255. Reading gives two views of one file:
  // read() tells whether the value is nonzero, brightness gives the number.
  lua().values("led:write(true)");
  EXPECT_EQ(brightness_written(), "255");
  EXPECT_EQ(lua().values("return led:read(), led.brightness"),
            (std::vector<std::string>{"true", "255"}));

  lua().values("led:write(false)");
  EXPECT_EQ(brightness_written(), "0");
  EXPECT_EQ(lua().values("return led:read(), led.brightness"),
            (std::vector<std::string>{"false", "0"}));

  // A number between off and full is written as it is, not scaled; assigning the property ends in
  // the same file as write().
  lua().values("led:write(17)");
  EXPECT_EQ(brightness_written(), "17");
  lua().values("led.brightness = 3");
  EXPECT_EQ(brightness_written(), "3");
  EXPECT_EQ(lua().value("return led.brightness"), "3");
}

TEST_F(LedTest, ReadsFollowChangesMadeElsewhere) {
  // The file changes behind the open object, so 42 can come back only if brightness is read afresh
  // and not remembered from opening.
  write_file(file("brightness"), "42\n");
  EXPECT_EQ(lua().values("return led:read(), led.brightness"),
            (std::vector<std::string>{"true", "42"}));
  // The same holds for the maximum: it was 255 at opening, and write(true) must now give 1.
  write_file(file("max_brightness"), "1\n");
  EXPECT_EQ(lua().value("return led.max_brightness"), "1");
  lua().values("led:write(true)");
  EXPECT_EQ(brightness_written(), "1");
}

TEST_F(LedTest, TriggerIsReadAndSet) {
  // In "none [timer] heartbeat" the brackets mark the active trigger. They must not show in
  // `trigger` or in the entries of `triggers`.
  EXPECT_EQ(lua().value("return led.trigger"), "timer");
  EXPECT_EQ(lua().value("return table.concat(led.triggers, ',')"), "none,timer,heartbeat");
  lua().values("led.trigger = 'heartbeat'");
  // The whole file is compared, so nothing of the old list may remain. The next read then meets a
  // single name without brackets and must still return it.
  EXPECT_EQ(read_file(file("trigger")), "heartbeat\n");
  EXPECT_EQ(lua().value("return led.trigger"), "heartbeat");
  EXPECT_EQ(lua().values("return led.name, tostring(led)"),
            (std::vector<std::string>{"led0", "LED (name=\"led0\")"}));
}

TEST_F(LedTest, ReportsFilesThatAreNotNumbers) {
  write_file(file("brightness"), "abc\n");
  EXPECT_THAT(lua().error("return led.brightness"),
              HasSubstr("LED read brightness: not a number: \"abc\""));
}

TEST_F(LedTest, NeedsAReadableMaximum) {
  // led1 has a brightness file but no max_brightness, so opening gets past the directory and fails
  // on the maximum.
  std::filesystem::create_directories(led_root() / "led1");
  write_file(led_root() / "led1" / "brightness", "0\n");
  size_t before = open_descriptor_count();
  EXPECT_THAT(lua().error("LED('led1')"),
              HasSubstr("LED read max_brightness: No such file or directory"));
  // Anything the failed constructor left to the collector is finalised before descriptors are
  // counted again.
  lua().values("collectgarbage()");
  EXPECT_EQ(open_descriptor_count(), before);
}

struct ErrorCase {
  std::string name;
  std::string code;
  std::string message;  // expected part of the error
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ErrorCase. A failing case then prints its Lua code.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.code; }

// LedTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class LedErrorTest : public LedTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(LedErrorTest, IsRaisedAndChangesNothing) {
  // After the error both files must still hold their starting text, which shows that the argument
  // was refused before anything was written.
  EXPECT_THAT(lua().error(GetParam().code), HasSubstr(GetParam().message));
  EXPECT_EQ(brightness_written(), "0");
  EXPECT_EQ(read_file(file("trigger")), "none [timer] heartbeat\n");
}

// '.' and '../leds/led0' lead to directories that exist, so their errors must come from the name
// check and not from a failed lookup as with 'led9'. 256 is one above the maximum of 255, while
// 2^53 already exceeds the general limit of 4294967295 and gets the other message.
INSTANTIATE_TEST_SUITE_P(
    Led, LedErrorTest,
    ::testing::Values(
        ErrorCase{"Missing", "LED('led9')", "LED open: No such file or directory"},
        ErrorCase{"EmptyName", "LED('')", "LED open: invalid name \"\""},
        ErrorCase{"Dot", "LED('.')", "LED open: invalid name"},
        ErrorCase{"DotDot", "LED('..')", "LED open: invalid name"},
        ErrorCase{"Escape", "LED('../leds/led0')", "LED open: invalid name"},
        ErrorCase{"Slash", "LED('led0/x')", "LED open: invalid name"},
        ErrorCase{"NumberName", "LED(5)", "LED: name must be a string (got number)"},
        ErrorCase{"AboveMax", "led:write(256)",
                  "LED write: brightness 256 is above max_brightness 255"},
        ErrorCase{"Negative", "led:write(-1)",
                  "LED write: brightness must be an integer from 0 to 4294967295 (got -1)"},
        ErrorCase{"Huge", "led:write(2^53)", "LED write: brightness must be an integer"},
        ErrorCase{"Fraction", "led:write(1.5)", "(got 1.5)"},
        ErrorCase{"Text", "led:write('on')",
                  "LED write: value must be a boolean or a brightness (got string)"},
        ErrorCase{"BooleanBrightness", "led.brightness = true",
                  "LED brightness: value must be a number (got boolean)"},
        ErrorCase{"EmptyTrigger", "led.trigger = ''", "LED write trigger: invalid trigger name"},
        ErrorCase{"TriggerWithSpace", "led.trigger = 'a b'", "invalid trigger name \"a b\""},
        ErrorCase{"NumberTrigger", "led.trigger = 5", "trigger must be a string (got number)"},
        ErrorCase{"ReadOnly", "led.max_brightness = 3",
                  "LED: property 'max_brightness' is read-only"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::periphery
