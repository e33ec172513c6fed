// What every peripheral object shares: descriptors released on close, on collection and when
// the state closes; double close; clear errors after close and for calls without ':'.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "periphery_fixture.h"
#include "varnok/testing/case_name.h"

namespace varnok::periphery {
namespace {

using varnok::testing::LuaRunner;
using varnok::testing::open_descriptor_count;
using varnok::testing::periphery_modules;
using varnok::testing::PeripheryTest;

using ::testing::HasSubstr;

// One row describes a class to all the tests below. `name` is also matched inside error messages,
// so it must be spelt as the class spells itself there.
struct ObjectCase {
  std::string name;               // the class
  // It is placed after `=` and in lists such as `a, b = ...`, so it can't be a statement. The
  // tests add exactly one descriptor per object to their expected counts.
  std::string open;               // Lua expression making an object that holds one descriptor
  std::vector<std::string> uses;  // statements on `o` that need an open object
};

void PrintTo(const ObjectCase& c, std::ostream* out) { *out << c.name; }

// The tests run once for each peripheral class in the list at the end and compare descriptor
// counts before and after an object's life. Counting opens /proc/self/fd, which may itself appear
// in the count, but it does so equally each time and cancels out in the comparison.
class LifecycleTest : public PeripheryTest, public ::testing::WithParamInterface<ObjectCase> {
 protected:
  std::string open() { return GetParam().open; }
};

TEST_P(LifecycleTest, CollectionReleasesDescriptors) {
  size_t before = open_descriptor_count();
  // The global table keeps all eight objects reachable, so none can be collected before the first
  // count.
  lua().values("held = {} for i = 1, 8 do held[i] = " + open() + " end");
  EXPECT_EQ(open_descriptor_count(), before + 8);
  // Lua finalises an unreachable object in one cycle and frees its memory in a later one; two full
  // collections cover both.
  lua().values("held = nil collectgarbage() collectgarbage()");
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_P(LifecycleTest, ClosingTheStateReleasesDescriptors) {
  size_t before = open_descriptor_count();
  {
    // A separate state in its own scope is destroyed at the closing brace, while the fixture's
    // state lives on. Globals aren't shared between states, so the paths are set again.
    LuaRunner other(periphery_modules(led_root().string()));
    other.set_global("SERIAL_DEVICE", pty_.slave_path());
    other.set_global("PLAIN_FILE", plain_file().string());
    // Both objects are still held by globals when the scope ends, so closing the state has to
    // release them.
    other.values("a, b = " + open() + ", " + open());
    EXPECT_EQ(open_descriptor_count(), before + 2);
  }
  EXPECT_EQ(open_descriptor_count(), before);
}

TEST_P(LifecycleTest, CloseReleasesAtOnceAndTwiceIsHarmless) {
  size_t before = open_descriptor_count();
  lua().values("o = " + open());
  EXPECT_EQ(open_descriptor_count(), before + 1);
  lua().values("o:close()");
  EXPECT_EQ(open_descriptor_count(), before);
  // Neither the second close nor the finaliser may close the old descriptor number again, since
  // the system could have given it to something else by then.
  lua().values("o:close() collectgarbage()");
  EXPECT_EQ(open_descriptor_count(), before);
  // `fd` and tostring() are exceptions to the closed check: they must keep working and show the
  // state.
  EXPECT_EQ(lua().value("return o.fd"), "-1");
  EXPECT_THAT(lua().value("return tostring(o)"), HasSubstr("closed"));
}

TEST_P(LifecycleTest, UseAfterCloseRaises) {
  lua().values("o = " + open());
  // The statements run on the open object first, so the second run differs from this one by the
  // close alone.
  for (const std::string& use : GetParam().uses) lua().values(use);
  lua().values("o:close()");
  for (const std::string& use : GetParam().uses) {
    EXPECT_THAT(lua().error(use), HasSubstr("the " + GetParam().name + " is closed")) << use;
  }
}

TEST_P(LifecycleTest, MethodsNeedTheObject) {
  lua().values("o = " + open());
  // With '.' nothing is passed as self, hence "no value"; the next call passes a table of the
  // wrong kind.
  EXPECT_THAT(lua().error("o.close()"),
              HasSubstr("close: expected the " + GetParam().name +
                        " object as self, got no value (call methods with ':')"));
  EXPECT_THAT(lua().error("o.close({})"), HasSubstr("got table"));
  EXPECT_EQ(lua().value("return o.no_such_field"), "nil");
}

// Reads use a zero timeout because no input is sent. `local _ =` turns a property read into a
// statement, which Lua requires. The I2C statement swallows the expected ioctl refusal and
// rethrows other errors, so the message about a closed object still reaches the test.
INSTANTIATE_TEST_SUITE_P(
    Periphery, LifecycleTest,
    ::testing::Values(
        ObjectCase{"Serial",
                   "Serial(SERIAL_DEVICE, 9600)",
                   {"o:read(1, 0)", "o:write('x')", "o:flush()", "o:input_waiting()",
                    "o:output_waiting()", "o:poll(0)", "local _ = o.baudrate", "o.stopbits = 2"}},
        ObjectCase{"LED",
                   "LED('led0')",
                   {"o:read()", "o:write(true)", "local _ = o.brightness",
                    "local _ = o.max_brightness", "local _ = o.trigger", "o.trigger = 'none'"}},
        ObjectCase{"I2C",
                   "I2C(PLAIN_FILE)",
                   {// Open, the transfer reaches the kernel, which refuses it for a plain file.
                    "local ok, e = pcall(o.transfer, o, 0x50, {{0}}) "
                    "if not e:find('Inappropriate ioctl') then error(e, 0) end"}}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::periphery
