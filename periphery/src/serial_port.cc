// Serial lines through termios: raw mode, timeouts built on poll(2).
#include "serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "text.h"

namespace varnok::periphery {
namespace {

// Pairs a rate in baud with its termios constant. The constants need not equal the rates they
// name, so conversions in both directions go through the table below.
struct BaudRate {
  int rate;
  speed_t speed;
};

// A rate missing here is refused by validate and read back as 0, so adding a row extends both
// directions at once.
constexpr BaudRate kBaudRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

// Returns a pointer into the static table, or null for a rate that is not listed; validate turns
// that null into its error.
const BaudRate* find_rate(int rate) {
  auto it = std::find_if(std::begin(kBaudRates), std::end(kBaudRates),
                         [rate](const BaudRate& b) { return b.rate == rate; });
  return it == std::end(kBaudRates) ? nullptr : it;
}

int rate_of(speed_t speed) {
  for (const BaudRate& b : kBaudRates) {
    if (b.speed == speed) return b.rate;
  }
  return 0;
}

// Has no error path: anything but 5, 6 or 7 becomes CS8, so callers validate the range first.
tcflag_t size_flag(int databits) {
  switch (databits) {
    case 5:
      return CS5;
    case 6:
      return CS6;
    case 7:
      return CS7;
    default:
      return CS8;
  }
}

int databits_of(tcflag_t cflag) {
  // The character size is a field of several bits, and CS5 is zero on Linux, so the masked value
  // is compared as a whole instead of testing single bits.
  switch (cflag & CSIZE) {
    case CS5:
      return 5;
    case CS6:
      return 6;
    case CS7:
      return 7;
    default:
      return 8;
  }
}

}  // namespace

// Stops at the first bad field. The messages carry no prefix because open and configure each put
// their own in front.
absl::Status validate(const SerialSettings& settings) {
  if (find_rate(settings.baudrate) == nullptr) {
    return absl::InvalidArgumentError(concat("unsupported baudrate ", settings.baudrate));
  }
  if (settings.databits < 5 || settings.databits > 8) {
    return absl::InvalidArgumentError("databits must be 5, 6, 7 or 8");
  }
  if (settings.stopbits != 1 && settings.stopbits != 2) {
    return absl::InvalidArgumentError("stopbits must be 1 or 2");
  }
  return absl::OkStatus();
}

// Control characters other than VMIN and VTIME are left alone, so `attrs` should start as the
// terminal's current attributes, as configure does it.
void apply_settings(const SerialSettings& settings, termios& attrs) {
  // Raw mode: bytes pass unchanged in both directions, no echo, no signals, no line editing.
  attrs.c_iflag = 0;
  // With INPCK set and both IGNPAR and PARMRK clear, a byte that arrives with a parity error is
  // read as a zero byte.
  if (settings.parity != Parity::kNone) attrs.c_iflag |= INPCK;
  if (settings.xonxoff) attrs.c_iflag |= IXON | IXOFF;
  attrs.c_oflag = 0;
  attrs.c_lflag = 0;
  // CREAD enables the receiver and CLOCAL ignores the modem control lines. Seven data bits, even
  // parity and two stop bits, for example, end up as CS7, CSTOPB and PARENB, with PARODD left
  // clear.
  attrs.c_cflag = CREAD | CLOCAL | size_flag(settings.databits);
  if (settings.stopbits == 2) attrs.c_cflag |= CSTOPB;
  if (settings.parity != Parity::kNone) attrs.c_cflag |= PARENB;
  if (settings.parity == Parity::kOdd) attrs.c_cflag |= PARODD;
  if (settings.rtscts) attrs.c_cflag |= CRTSCTS;
  // Reads are driven by poll(2); once it reports input, read(2) returns what is there.
  attrs.c_cc[VMIN] = 1;
  attrs.c_cc[VTIME] = 0;
  // The speed comes from the table of known rates, which cfset*speed always accept.
  speed_t speed = find_rate(settings.baudrate)->speed;
  // The speed must be set after c_cflag is assigned: Linux keeps speed bits in that field, and the
  // assignment would wipe them.
  cfsetispeed(&attrs, speed);
  cfsetospeed(&attrs, speed);
}

SerialSettings settings_from(const termios& attrs) {
  SerialSettings settings;
  // Only the output speed is read, since apply_settings gives both directions the same one.
  settings.baudrate = rate_of(cfgetospeed(&attrs));
  settings.databits = databits_of(attrs.c_cflag);
  // PARODD means something only while PARENB is set, so PARENB is tested first.
  settings.parity = (attrs.c_cflag & PARENB) == 0   ? Parity::kNone
                    : (attrs.c_cflag & PARODD) != 0 ? Parity::kOdd
                                                    : Parity::kEven;
  settings.stopbits = (attrs.c_cflag & CSTOPB) != 0 ? 2 : 1;
  // Either direction alone counts as software flow control here, while apply_settings turns on
  // both.
  settings.xonxoff = (attrs.c_iflag & (IXON | IXOFF)) != 0;
  settings.rtscts = (attrs.c_cflag & CRTSCTS) != 0;
  return settings;
}

absl::StatusOr<SerialPort> SerialPort::open(std::string_view device,
                                            const SerialSettings& settings) {
  // Checked before the device is touched, so bad settings fail without opening it and under the
  // "Serial open" prefix.
  if (absl::Status valid = validate(settings); !valid.ok()) {
    return absl::InvalidArgumentError(concat("Serial open: ", message_of(valid)));
  }
  std::string path(device);
  // O_NOCTTY keeps the line from becoming the controlling terminal of the process.
  absl::StatusOr<UniqueFd> fd = open_fd(path, O_RDWR | O_NOCTTY, "Serial open");
  if (!fd.ok()) return fd.status();
  if (!isatty(fd->get())) return os_error("Serial open", ENOTTY);
  SerialPort port(std::move(path), std::move(*fd));
  if (absl::Status configured = port.configure(settings); !configured.ok()) return configured;
  return port;
}

absl::Status SerialPort::configure(const SerialSettings& settings) {
  if (absl::Status valid = validate(settings); !valid.ok()) {
    return absl::InvalidArgumentError(concat("Serial configure: ", message_of(valid)));
  }
  termios attrs{};
  if (tcgetattr(fd_.get(), &attrs) != 0) return os_error("Serial get attributes", errno);

  apply_settings(settings, attrs);
  // TCSANOW switches at once, without waiting for queued output. A caller that needs earlier bytes
  // sent with the old settings calls flush first.
  if (tcsetattr(fd_.get(), TCSANOW, &attrs) != 0) return os_error("Serial set attributes", errno);
  return absl::OkStatus();
}

// Asks the terminal instead of remembering what configure was given, so changes made by other
// users of the line show up too.
absl::StatusOr<SerialSettings> SerialPort::settings() {
  termios attrs{};
  if (tcgetattr(fd_.get(), &attrs) != 0) return os_error("Serial get attributes", errno);
  return settings_from(attrs);
}

absl::StatusOr<std::string> SerialPort::read(std::optional<size_t> length, int timeout_ms) {
  constexpr short kReadable = POLLIN | POLLPRI;
  // Without a length, the whole timeout is spent waiting for the first input, and the call then
  // becomes a read of what is queued. With 12 bytes waiting, length becomes 12 and the timeout 0.
  if (!length) {
    absl::StatusOr<short> ready = poll_fd(fd_.get(), kReadable, timeout_ms, "Serial poll");
    if (!ready.ok()) return ready.status();
    if (*ready == 0) return std::string();
    absl::StatusOr<int> waiting = input_waiting();
    if (!waiting.ok()) return waiting.status();
    // A hang-up reports readiness with nothing queued; one small read then tells which it is.
    length = std::clamp<size_t>(static_cast<size_t>(std::max(*waiting, 0)), 1, kMaxReadLength);
    // The wait is already over; the loop below must only collect what is there.
    timeout_ms = 0;
  }
  // A length of 0 gives an empty buffer, so the loop is skipped and the call returns at once
  // without polling.
  std::string data(std::min(*length, kMaxReadLength), '\0');
  size_t got = 0;
  Deadline deadline(timeout_ms);
  while (got < data.size()) {
    // The remaining time is asked for on each pass, so the timeout covers the whole read and not
    // each piece: if the first bytes come after 400 of 1000 ms, about 600 are left for the rest.
    absl::StatusOr<short> ready =
        poll_fd(fd_.get(), kReadable, deadline.remaining_ms(), "Serial poll");
    if (!ready.ok()) return ready.status();
    // Running out of time is not an error: the bytes that arrived so far are returned.
    if (*ready == 0) break;
    ssize_t n = ::read(fd_.get(), data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return os_error("Serial read", errno);
    }
    if (n == 0) break;  // end of file: nothing more will come
    got += static_cast<size_t>(n);
  }
  // Cuts off the unused zero fill: 4 bytes received out of 10 requested give a string of size 4.
  data.resize(got);
  return data;
}

absl::StatusOr<size_t> SerialPort::write(std::string_view data) {
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + written, data.size() - written);
    if (n >= 0) {
      // The kernel may take only part of the data. If it accepts 4 of 10 bytes, the next pass
      // offers the remaining 6.
      written += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A full output queue is waited out without limit, so a write can block for as long as the
      // other end holds back transmission.
      absl::StatusOr<short> ready = poll_fd(fd_.get(), POLLOUT, -1, "Serial poll");
      if (!ready.ok()) return ready.status();
      continue;
    }
    return os_error("Serial write", errno);
  }
  return written;
}

absl::Status SerialPort::flush() {
  // A signal can interrupt the drain before it is complete, so it is started again; other errors
  // end the wait.
  while (tcdrain(fd_.get()) != 0) {
    if (errno != EINTR) return os_error("Serial flush", errno);
  }
  return absl::OkStatus();
}

absl::StatusOr<int> SerialPort::input_waiting() {
  int count = 0;
  // Counts the bytes received but not yet read; read uses it to size a request without a length.
  if (ioctl(fd_.get(), TIOCINQ, &count) != 0) return os_error("Serial input waiting", errno);
  return count;
}

absl::StatusOr<int> SerialPort::output_waiting() {
  int count = 0;
  if (ioctl(fd_.get(), TIOCOUTQ, &count) != 0) return os_error("Serial output waiting", errno);
  return count;
}

absl::StatusOr<bool> SerialPort::poll(int timeout_ms) {
  absl::StatusOr<short> ready = poll_fd(fd_.get(), POLLIN | POLLPRI, timeout_ms, "Serial poll");
  if (!ready.ok()) return ready.status();
  // An expired timeout gives false, not an error. Hang-ups and line errors give true because
  // poll(2) reports them even when they were not asked for.
  return *ready != 0;
}

}  // namespace varnok::periphery
