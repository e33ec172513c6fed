// I2C without an adapter: the flag constants, argument checking of transfers (on a plain file,
// which opens but refuses the transfer ioctl), and the errors for missing devices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "periphery_fixture.h"
#include "varnok/testing/case_name.h"

namespace varnok::periphery {
namespace {

using varnok::testing::LuaRunner;
using varnok::testing::periphery_modules;
using varnok::testing::PeripheryTest;
using varnok::testing::TempDir;

using ::testing::HasSubstr;

TEST(I2cConstantsTest, CarryTheKernelValues) {
  // Declared before the runner and so destroyed after it: the directory outlives the Lua state
  // that was given its path.
  TempDir dir;
  LuaRunner lua(periphery_modules(dir.path()));
  // The values are text because the runner returns results as strings, in decimal: I2C_M_TEN is
  // 0x10 in the kernel header, so "16", and I2C_M_STOP is 0x8000, so "32768".
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"I2C_M_RD", "1"},           {"I2C_M_TEN", "16"},          {"I2C_M_RECV_LEN", "1024"},
      {"I2C_M_NO_RD_ACK", "2048"}, {"I2C_M_IGNORE_NAK", "4096"}, {"I2C_M_REV_DIR_ADDR", "8192"},
      {"I2C_M_NOSTART", "16384"},  {"I2C_M_STOP", "32768"},
  };
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(lua.value("return I2C." + name), value) << name;
  }
}

class I2cTest : public PeripheryTest {
 protected:
  void SetUp() override {
    PeripheryTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // next line would run on a half-built fixture.
    if (HasFatalFailure()) return;
    // `bus` is a global, so later scripts in the same test can use it. Unlike GPIO, the
    // constructor accepts a plain file.
    lua().values("bus = I2C(PLAIN_FILE)");
  }
};

TEST_F(I2cTest, MissingDeviceFailsToOpen) {
  EXPECT_THAT(lua().error("I2C(MISSING)"), HasSubstr("I2C open: No such file or directory"));
  EXPECT_THAT(lua().error("I2C()"), HasSubstr("I2C: device must be a string (got no value)"));
}

TEST_F(I2cTest, WellFormedTransfersReachTheKernel) {
  // Writes two bytes, then reads three; the length of a read is the number of entries in its
  // table. The ioctl error shows that every argument check was passed. `msgs` is global so that
  // the next check can look at it.
  EXPECT_THAT(lua().error(R"(
    msgs = {{0x10, 0x20}, {0xAA, 0xBB, 0xCC, flags = I2C.I2C_M_RD}}
    bus:transfer(0x50, msgs))"),
              HasSubstr("I2C transfer: Inappropriate ioctl for device"));
  // A failed transfer leaves the read buffer as it was.
  EXPECT_EQ(lua().value("return table.concat(msgs[2], ',')"), "170,187,204");
  // 0x3ff is the largest ten-bit address. Both messages carry I2C_M_TEN, since a message without
  // it reaches only up to 0x7f.
  EXPECT_THAT(lua().error(R"(
    bus:transfer(0x3ff, {{1, flags = I2C.I2C_M_TEN}, {0, 0, flags = I2C.I2C_M_TEN + I2C.I2C_M_RD}}))"),
              HasSubstr("I2C transfer: Inappropriate ioctl for device"));
  // A block read whose length comes from the device. The table holds 33 bytes: the first entry, 1,
  // counts the length byte, and 32 more leave room for the largest SMBus block.
  EXPECT_THAT(lua().error(R"(
    local block = {1}
    for i = 2, 33 do block[i] = 0 end
    block.flags = I2C.I2C_M_RD + I2C.I2C_M_RECV_LEN
    bus:transfer(0x0b, {{0x3c}, block}))"),
              HasSubstr("I2C transfer: Inappropriate ioctl for device"));
  // The failed transfers did not close the bus: its descriptor is still there.
  EXPECT_EQ(lua().values("return bus.device == PLAIN_FILE, bus.fd >= 0"),
            (std::vector<std::string>{"true", "true"}));
}

struct ErrorCase {
  std::string name;
  std::string code;
  std::string message;  // expected part of the error
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.code; }

// Builds on I2cTest for the `bus` global that the cases use.
class I2cArgumentTest : public I2cTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(I2cArgumentTest, IsRefusedBeforeTheTransfer) {
  // A call that slipped past its check would end in the ioctl error instead, which holds none of
  // the expected texts.
  EXPECT_THAT(lua().error(GetParam().code), HasSubstr(GetParam().message));
}

// Messages and bytes are counted from 1, so {{0, 256}} names byte 2 of message 1. Address 0x80 is
// within 0 to 1023 but needs the ten-bit flag, so the message is refused, not the address
// argument. 43 messages and 8193 bytes are each one over the limit. NanByte matters because NaN
// compares false with both bounds. In DotCall the address 0x50 lands in the place of self, hence
// "got number".
INSTANTIATE_TEST_SUITE_P(
    I2c, I2cArgumentTest,
    ::testing::Values(
        ErrorCase{"NoAddress", "bus:transfer()",
                  "I2C transfer: address must be an integer from 0 to 1023 (got no value)"},
        ErrorCase{"AddressTooLarge", "bus:transfer(0x400, {{0}})", "(got 1024)"},
        ErrorCase{"NegativeAddress", "bus:transfer(-1, {{0}})", "(got -1)"},
        ErrorCase{"TenBitAddressWithoutFlag", "bus:transfer(0x80, {{0}})",
                  "I2C transfer: message 1 cannot reach address 0x80 (at most 0x7f)"},
        ErrorCase{"NoMessages", "bus:transfer(0x50)",
                  "I2C transfer: messages must be a list of tables (got no value)"},
        ErrorCase{"EmptyList", "bus:transfer(0x50, {})",
                  "I2C transfer: needs 1 to 42 messages (got 0)"},
        ErrorCase{"TooManyMessages",
                  "local m = {} for i = 1, 43 do m[i] = {0} end bus:transfer(0x50, m)",
                  "needs 1 to 42 messages (got 43)"},
        ErrorCase{"MessageNotATable", "bus:transfer(0x50, {{1}, 5})",
                  "I2C transfer: message 2 must be a table of bytes (got number)"},
        ErrorCase{"ByteTooLarge", "bus:transfer(0x50, {{0, 256}})",
                  "I2C transfer: byte 2 of message 1 must be an integer from 0 to 255 (got 256)"},
        ErrorCase{"NegativeByte", "bus:transfer(0x50, {{-1}})", "(got -1)"},
        ErrorCase{"FractionalByte", "bus:transfer(0x50, {{1.5}})", "(got 1.5)"},
        ErrorCase{"NanByte", "bus:transfer(0x50, {{0/0}})", "byte 1 of message 1 must be"},
        ErrorCase{"TextByte", "bus:transfer(0x50, {{'a'}})", "(got \"a\")"},
        ErrorCase{"MessageTooLong",
                  "local m = {} for i = 1, 8193 do m[i] = 0 end bus:transfer(0x50, {m})",
                  "I2C transfer: message 1 is longer than 8192 bytes"},
        ErrorCase{"NegativeFlags", "bus:transfer(0x50, {{0, flags = -1}})",
                  "I2C transfer: flags must be an integer from 0 to 65535 (got -1)"},
        ErrorCase{"UnknownFlags", "bus:transfer(0x50, {{0}, {0, flags = 0x200}})",
                  "I2C transfer: message 2 has unknown flags 0x200"},
        ErrorCase{"ReceiveLengthWithoutRead",
                  "bus:transfer(0x50, {{1, flags = I2C.I2C_M_RECV_LEN}})",
                  "I2C transfer: message 1 with I2C_M_RECV_LEN must be a read"},
        ErrorCase{"ReceiveLengthTooShort",
                  "bus:transfer(0x50, {{1, 0, flags = I2C.I2C_M_RD + I2C.I2C_M_RECV_LEN}})",
                  "with I2C_M_RECV_LEN must be a read"},
        ErrorCase{"DotCall", "bus.transfer(0x50, {{0}})",
                  "I2C transfer: expected the I2C object as self, got number"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::periphery
