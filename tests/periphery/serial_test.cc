// Serial against a pseudo-terminal pair: configuration, raw bytes both ways, timeouts, queues,
// and argument checking.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>

#include <chrono>
#include <string>
#include <vector>

#include "periphery_fixture.h"
#include "serial_port.h"
#include "varnok/testing/case_name.h"

namespace varnok::periphery {
namespace {

using varnok::testing::eventually;
using varnok::testing::open_descriptor_count;
using varnok::testing::PeripheryTest;

using ::testing::HasSubstr;

// Lua holds the slave side of a pseudo-terminal as the global `s`, and the test plays the remote
// device on the master side. What the script writes is read with pty_.receive(), and what
// pty_.send() writes becomes the script's input after a delay the test can't predict, so tests
// that depend on queued bytes wait for them first. SerialFormatTest needs neither Lua nor a
// terminal and calls the termios mapping directly.
class SerialTest : public PeripheryTest {
 protected:
  void SetUp() override {
    PeripheryTest::SetUp();
    // The runner doesn't exist if the base SetUp stopped at a fatal assertion.
    if (HasFatalFailure()) return;
    lua().values("s = Serial(SERIAL_DEVICE, 115200)");
  }

  // The terminal settings as the driver holds them, read through the master side.
  termios driver_settings() {
    termios attrs{};
    EXPECT_EQ(tcgetattr(pty_.master(), &attrs), 0);
    return attrs;
  }

  // Waits for exactly `count` bytes in the queue, so pass the total and not the number just sent.
  // The comparison is between texts because the runner returns Lua values as strings. A failure
  // here ends this helper but not the test that called it.
  void wait_for_input(int count) {
    ASSERT_TRUE(eventually([&] {
      return lua().value("return s:input_waiting()") == std::to_string(count);
    })) << "input_waiting never reached "
        << count;
  }
};

// Byte 0 is part of the sequence; the string keeps its length separately, so it doesn't end there.
std::string all_byte_values() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes;
}

TEST_F(SerialTest, BytesPassUnchangedInBothDirections) {
  // Control characters (^C, ^S, ^Q, CR, LF, DEL) would be eaten or translated outside raw mode.
  lua().values(R"(
    local t = {}
    for i = 0, 255 do t[#t + 1] = string.char(i) end
    ALL = table.concat(t))");
  // The count shows that the zero byte at the start of ALL didn't end the string early.
  EXPECT_EQ(lua().value("return s:write(ALL)"), "256");
  EXPECT_EQ(pty_.receive(256), all_byte_values());

  pty_.send(all_byte_values());
  // Comparing inside Lua yields a plain "true" or "false", so the binary data needn't pass through
  // the runner's conversion to text. The timeout of 5000 ms keeps a lost byte from hanging the
  // test.
  EXPECT_EQ(lua().value("return s:read(256, 5000) == ALL"), "true");
  // With echo on, the input would also come back to the master. The earlier output was already
  // taken by receive(256), so anything readable now would be an echo.
  pollfd echo{pty_.master(), POLLIN, 0};
  EXPECT_EQ(poll(&echo, 1, 0), 0) << "input was echoed back";
}

// The rate appears twice because Lua reports the number while termios uses a B constant, which on
// Linux isn't the rate itself: 9600 pairs with B9600.
struct SettingsCase {
  std::string name;
  std::string open;  // Lua statement opening `p`
  int baudrate;
  speed_t speed;
  int stopbits;
  bool xonxoff;
  bool rtscts;
};

void PrintTo(const SettingsCase& c, std::ostream* out) { *out << c.open; }

// Built on PeripheryTest and not on SerialTest, so no second port `s` is open. Terminal settings
// belong to the device, not to a descriptor, and two ports would overwrite each other's.
class SerialSettingsTest : public PeripheryTest,
                           public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SerialSettingsTest, AreAppliedToTheLineAndReadBack) {
  const SettingsCase& c = GetParam();
  lua().values(c.open);
  termios attrs{};
  // Fatal, because the checks below would otherwise judge a zeroed structure.
  ASSERT_EQ(tcgetattr(pty_.master(), &attrs), 0);
  EXPECT_EQ(cfgetospeed(&attrs), c.speed);
  EXPECT_EQ(cfgetispeed(&attrs), c.speed);
  // CSTOPB set means two stop bits and clear means one, so the flag must equal `stopbits == 2`.
  EXPECT_EQ((attrs.c_cflag & CSTOPB) != 0, c.stopbits == 2);
  EXPECT_EQ((attrs.c_iflag & IXON) != 0, c.xonxoff);
  EXPECT_EQ((attrs.c_cflag & CRTSCTS) != 0, c.rtscts);
  // These three masks stand for raw mode: no line editing, echo or signals, no CR/LF translation
  // or stripping of the eighth bit, and no output processing. Flow control is left out because it
  // differs by case.
  EXPECT_EQ(attrs.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(attrs.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(attrs.c_oflag & OPOST, 0u);

  // The second half goes the other way: the properties must report what the line was set to, in
  // the order listed.
  EXPECT_EQ(lua().values("return p.baudrate, p.stopbits, p.xonxoff, p.rtscts"),
            (std::vector<std::string>{std::to_string(c.baudrate), std::to_string(c.stopbits),
                                      c.xonxoff ? "true" : "false", c.rtscts ? "true" : "false"}));
}

// Positional leaves out the stop bits and both flow controls and so pins their defaults: 1, false,
// false. ChangedByProperties sets four properties one after another and checks them together at
// the end, so a setter that reset an earlier one would fail. The rates 50 and 4000000 cover the
// slow and fast ends.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialSettingsTest,
    ::testing::Values(
        SettingsCase{"Positional", "p = Serial(SERIAL_DEVICE, 9600)", 9600, B9600, 1, false, false},
        SettingsCase{"Table", R"(p = Serial{device = SERIAL_DEVICE, baudrate = 57600,
                                            stopbits = 2, xonxoff = true, rtscts = true})",
                     57600, B57600, 2, true, true},
        SettingsCase{"SlowestRate", "p = Serial{device = SERIAL_DEVICE, baudrate = 50}", 50, B50, 1,
                     false, false},
        SettingsCase{"FastestRate", "p = Serial(SERIAL_DEVICE, 4000000)", 4000000, B4000000, 1,
                     false, false},
        SettingsCase{"ChangedByProperties", R"(
          p = Serial(SERIAL_DEVICE, 9600)
          p.baudrate = 230400
          p.stopbits = 2
          p.xonxoff = true
          p.rtscts = true)",
                     230400, B230400, 2, true, true}),
    varnok::testing::CaseName());

// The pseudo-terminal driver forces 8 data bits without parity, so the character format is
// checked on the termios mapping itself.
struct FormatCase {
  std::string name;
  SerialSettings settings;
  // The expected value of the CSIZE field, such as CS7; it is a field of several bits, so it is
  // compared whole and not tested as a flag.
  tcflag_t size;
  bool parity_enabled;
  bool parity_odd;
};

void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.name; }

class SerialFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(SerialFormatTest, MapsToTermiosAndBack) {
  const FormatCase& c = GetParam();
  termios attrs{};
  // Flags of an ordinary interactive terminal are set beforehand, so the zero checks below prove
  // that apply_settings clears them. From an all-zero structure they would pass without it.
  attrs.c_lflag = ICANON | ECHO;
  attrs.c_oflag = OPOST;
  apply_settings(c.settings, attrs);
  EXPECT_EQ(attrs.c_cflag & CSIZE, c.size);
  EXPECT_EQ((attrs.c_cflag & PARENB) != 0, c.parity_enabled);
  // PARODD matters beside PARENB: even parity is PARENB alone, odd parity is both.
  EXPECT_EQ((attrs.c_cflag & PARODD) != 0, c.parity_odd);
  // Input parity checking must go on and off together with parity itself.
  EXPECT_EQ((attrs.c_iflag & INPCK) != 0, c.parity_enabled);
  EXPECT_EQ(attrs.c_lflag, 0u);
  EXPECT_EQ(attrs.c_oflag, 0u);

  // Converts back from the termios value alone, so a setting that was never stored in it can't
  // return. Comparing field by field names the one that was lost.
  SerialSettings back = settings_from(attrs);
  EXPECT_EQ(back.baudrate, c.settings.baudrate);
  EXPECT_EQ(back.databits, c.settings.databits);
  EXPECT_EQ(back.parity, c.settings.parity);
  EXPECT_EQ(back.stopbits, c.settings.stopbits);
  EXPECT_EQ(back.xonxoff, c.settings.xonxoff);
  EXPECT_EQ(back.rtscts, c.settings.rtscts);
}

// The empty braces take the defaults of SerialSettings, which must come out as CS8 without parity.
// The other rows vary size, parity, stop bits and flow control together: 6 bits with odd parity,
// for instance, must give CS6 with both parity flags set.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialFormatTest,
    ::testing::Values(
        FormatCase{"Default8N1", {}, CS8, false, false},
        FormatCase{"Seven_Even_Two", {115200, 7, Parity::kEven, 2, false, true}, CS7, true, false},
        FormatCase{"Six_Odd_One", {1200, 6, Parity::kOdd, 1, true, false}, CS6, true, true},
        FormatCase{"Five_None", {300, 5, Parity::kNone, 1, false, false}, CS5, false, false}),
    varnok::testing::CaseName());

TEST_F(SerialTest, ReadWithoutInputHonoursTheTimeout) {
  // A zero timeout asks for an answer at once. With nothing queued, poll gives false and read
  // gives an empty string, with or without a length.
  EXPECT_EQ(lua().value("return s:poll(0)"), "false");
  EXPECT_EQ(lua().value("return #s:read(4, 0)"), "0");
  EXPECT_EQ(lua().value("return #s:read(nil, 0)"), "0");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(lua().value("return #s:read(10, 60)"), "0");
  // The wait is 60 ms and the check allows 5 ms less for timer rounding. There is no upper limit,
  // since a busy machine may wake the test late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
}

TEST_F(SerialTest, ReadReturnsWhatArrivedWhenTheTimeoutExpires) {
  pty_.send("abc");
  // Ensures that all three bytes are queued, so the 50 ms are spent waiting for the seven that
  // never come.
  wait_for_input(3);
  // A timeout isn't an error here: the three bytes that arrived are returned and leave the queue.
  EXPECT_EQ(lua().value("return s:read(10, 50)"), "abc");
  EXPECT_EQ(lua().value("return s:input_waiting()"), "0");
}

TEST_F(SerialTest, ReadWithALengthStopsThereAndKeepsTheRest) {
  pty_.send("hello");
  pty_.send(" world");
  // Two sends make 11 bytes. Without a timeout the read waits until it has 8, across the border
  // between the sends, and leaves "rld" for the next read.
  EXPECT_EQ(lua().value("return s:read(8)"), "hello wo");
  wait_for_input(3);
  EXPECT_EQ(lua().value("return s:read(3)"), "rld");
}

TEST_F(SerialTest, ReadWithoutALengthTakesAllThatWaits) {
  pty_.send("0123456789");
  // A true result means that some input is there, perhaps not all of it. The wait for 10 bytes
  // must follow, or read() without a length could return just the first part.
  EXPECT_EQ(lua().value("return s:poll(5000)"), "true");
  wait_for_input(10);
  EXPECT_EQ(lua().value("return s:read()"), "0123456789");
  EXPECT_EQ(lua().value("return s:poll(0)"), "false");
}

TEST_F(SerialTest, FlushWaitsUntilTheOutputIsGone) {
  EXPECT_EQ(lua().value("return s:write('xyz')"), "3");
  lua().values("s:flush()");
  EXPECT_EQ(lua().value("return s:output_waiting()"), "0");
  // Receiving "xyz" after the flush shows that the output was passed on; an empty output queue
  // alone could also mean that it was discarded.
  EXPECT_EQ(pty_.receive(3), "xyz");
}

TEST_F(SerialTest, FailsForPathsThatAreNoTerminal) {
  EXPECT_THAT(lua().error("Serial(MISSING, 9600)"),
              HasSubstr("Serial open: No such file or directory"));
  // Unlike the missing path, this file opens, and the terminal calls are what fail. A descriptor
  // is already held at that point.
  EXPECT_THAT(lua().error("Serial(PLAIN_FILE, 9600)"),
              HasSubstr("Serial open: Inappropriate ioctl for device"));
  size_t before = open_descriptor_count();
  // Repeats the late failure 20 times, with pcall catching the errors. No collection is requested
  // before the count, so the failed open itself has to release its descriptor.
  lua().values("for i = 1, 20 do pcall(Serial, PLAIN_FILE, 9600) end");
  EXPECT_EQ(open_descriptor_count(), before);
}

struct ErrorCase {
  std::string name;
  std::string code;
  std::string message;  // expected part of the error
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.code; }

// Inherits the open port `s`, which the rows with method calls and assignments use and which the
// test writes to after each refusal.
class SerialArgumentTest : public SerialTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(SerialArgumentTest, IsRefusedWithAClearError) {
  EXPECT_THAT(lua().error(GetParam().code), HasSubstr(GetParam().message));
  // The port is still usable afterwards.
  EXPECT_EQ(lua().value("return s:write('!')"), "1");
}

// '\\0x' reaches Lua as a zero byte and an x; a C path would end at the zero and open the real
// device. 0/0 is NaN, for which every ordering comparison is false, so a check for negative values
// alone would miss it. 2^40 is far above the limit of 1048576 and is printed in full. The text
// '9600' is refused although Lua could convert it, and in s.read(5) the 5 takes the place of self.
INSTANTIATE_TEST_SUITE_P(
    Serial, SerialArgumentTest,
    ::testing::Values(
        ErrorCase{"NoDevice", "Serial()", "Serial: device must be a string (got no value)"},
        ErrorCase{"NumberDevice", "Serial(42, 9600)", "device must be a string (got number)"},
        ErrorCase{"ZeroByteInDevice", "Serial(SERIAL_DEVICE .. '\\0x', 9600)",
                  "Serial open: path contains a zero byte"},
        ErrorCase{"NoBaudrate", "Serial(SERIAL_DEVICE)",
                  "Serial: baudrate must be an integer from 1 to 4000000 (got no value)"},
        ErrorCase{"UnknownBaudrate", "Serial(SERIAL_DEVICE, 12345)",
                  "Serial: unsupported baudrate 12345"},
        ErrorCase{"NegativeBaudrate", "Serial(SERIAL_DEVICE, -9600)", "(got -9600)"},
        ErrorCase{"FractionalBaudrate", "Serial(SERIAL_DEVICE, 9600.5)", "(got 9600.5)"},
        ErrorCase{"StringBaudrate", "Serial(SERIAL_DEVICE, '9600')", "(got \"9600\")"},
        ErrorCase{"Databits", "Serial{device = SERIAL_DEVICE, baudrate = 9600, databits = 9}",
                  "databits must be an integer from 5 to 8 (got 9)"},
        ErrorCase{"Parity", "Serial{device = SERIAL_DEVICE, baudrate = 9600, parity = 'mark'}",
                  R"(parity must be one of "none", "odd", "even" (got "mark"))"},
        ErrorCase{"Stopbits", "Serial{device = SERIAL_DEVICE, baudrate = 9600, stopbits = 3}",
                  "stopbits must be an integer from 1 to 2 (got 3)"},
        ErrorCase{"Xonxoff", "Serial{device = SERIAL_DEVICE, baudrate = 9600, xonxoff = 'yes'}",
                  "xonxoff must be a boolean (got string)"},
        ErrorCase{"UnknownOption", "Serial{device = SERIAL_DEVICE, baudrate = 9600, speed = 1}",
                  R"(Serial: unknown option "speed")"},
        ErrorCase{"NegativeLength", "s:read(-1)",
                  "Serial read: length must be an integer from 0 to 1048576 (got -1)"},
        ErrorCase{"HugeLength", "s:read(2^40)", "(got 1099511627776)"},
        ErrorCase{"FractionalLength", "s:read(1.5)", "(got 1.5)"},
        ErrorCase{"TextTimeout", "s:read(1, 'soon')",
                  "Serial read: timeout must be a number of milliseconds or nil"},
        ErrorCase{"NanTimeout", "s:poll(0/0)", "Serial poll: timeout must be a number"},
        ErrorCase{"WriteNothing", "s:write()",
                  "Serial write: data must be a string (got no value)"},
        ErrorCase{"WriteTable", "s:write({})", "data must be a string (got table)"},
        ErrorCase{"SetUnknownBaudrate", "s.baudrate = 7",
                  "Serial baudrate: unsupported baudrate 7"},
        ErrorCase{"SetDatabits", "s.databits = 4", "databits must be an integer from 5 to 8"},
        ErrorCase{"SetParity", "s.parity = 1", "parity must be one of"},
        ErrorCase{"SetReadOnly", "s.fd = 3", "Serial: property 'fd' is read-only"},
        ErrorCase{"SetUnknown", "s.speed = 3", "Serial: no property 'speed'"},
        ErrorCase{
            "DotCall", "s.read(5)",
            "Serial read: expected the Serial object as self, got number (call methods with ':')"}),
    varnok::testing::CaseName());

}  // namespace
}  // namespace varnok::periphery
