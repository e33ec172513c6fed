// I2C transfers through the i2c-dev character device.
#include "i2c_bus.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>

#include <array>
#include <cerrno>

#include "text.h"

namespace varnok::periphery {
namespace {

// Turns a list of caller-owned buffers into a single I2C_RDWR request on an open i2c-dev
// descriptor. A transfer first checks the message count, then passes each message through
// check_message while filling the kernel's array, so a bad message ends the call before the ioctl
// and nothing reaches the bus. Data is not copied here: the kernel array points at the caller's
// spans, and reads land directly in them.
constexpr uint16_t kKnownFlags = I2C_M_TEN | I2C_M_RD | I2C_M_STOP | I2C_M_NOSTART |
                                 I2C_M_REV_DIR_ADDR | I2C_M_IGNORE_NAK | I2C_M_NO_RD_ACK |
                                 I2C_M_RECV_LEN;
// An I2C_M_RECV_LEN read may return up to this many bytes after the count byte.
constexpr size_t kBlockMax = 32;  // I2C_SMBUS_BLOCK_MAX

// The header states the limit without the kernel include; a mismatch would mis-size the array in
// transfer, so it stops the build.
static_assert(I2cBus::kMaxMessages == I2C_RDWR_IOCTL_MAX_MSGS);

absl::Status invalid(size_t index, std::string_view problem) {
  return absl::InvalidArgumentError(concat("I2C transfer: message ", index + 1, " ", problem));
}

absl::Status check_message(uint16_t address, size_t index, const I2cMessage& message) {
  if ((message.flags & ~kKnownFlags) != 0) {
    return invalid(index, concat("has unknown flags ", hex(message.flags & ~kKnownFlags)));
  }
  // The range follows each message's own flag: address 0x150 passes with I2C_M_TEN but fails for a
  // message in the same transfer without it.
  uint16_t max_address = (message.flags & I2C_M_TEN) != 0 ? 0x3ff : 0x7f;
  if (address > max_address) {
    return invalid(
        index, concat("cannot reach address ", hex(address), " (at most ", hex(max_address), ")"));
  }
  if (message.data.size() > I2cBus::kMaxMessageLength) {
    return invalid(index, concat("is longer than ", I2cBus::kMaxMessageLength, " bytes"));
  }
  // With a first byte of 2, for example, the buffer must hold at least 34 bytes. The emptiness
  // test has to come before data[0] is read.
  if ((message.flags & I2C_M_RECV_LEN) != 0) {
    // The kernel's own rule: a read whose first byte gives the extra bytes (at least 1) the
    // buffer holds beyond the largest block.
    bool fits = (message.flags & I2C_M_RD) != 0 && !message.data.empty() && message.data[0] >= 1 &&
                message.data.size() >= message.data[0] + kBlockMax;
    if (!fits) {
      return invalid(index, concat("with I2C_M_RECV_LEN must be a read whose first byte n >= "
                                   "1 leaves room for n + ",
                                   kBlockMax, " bytes"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

// Holds the same eight flags as kKnownFlags; a flag added only here would still be refused by
// check_message.
const I2cFlag kI2cFlags[8] = {
    {"I2C_M_TEN", I2C_M_TEN},
    {"I2C_M_RD", I2C_M_RD},
    {"I2C_M_STOP", I2C_M_STOP},
    {"I2C_M_NOSTART", I2C_M_NOSTART},
    {"I2C_M_REV_DIR_ADDR", I2C_M_REV_DIR_ADDR},
    {"I2C_M_IGNORE_NAK", I2C_M_IGNORE_NAK},
    {"I2C_M_NO_RD_ACK", I2C_M_NO_RD_ACK},
    {"I2C_M_RECV_LEN", I2C_M_RECV_LEN},
};

absl::StatusOr<I2cBus> I2cBus::open(std::string_view device) {
  std::string path(device);
  absl::StatusOr<UniqueFd> fd = open_fd(path, O_RDWR, "I2C open");
  if (!fd.ok()) return fd.status();
  return I2cBus(std::move(path), std::move(*fd));
}

absl::Status I2cBus::transfer(uint16_t address, std::span<I2cMessage> messages) {
  if (messages.empty() || messages.size() > kMaxMessages) {
    return absl::InvalidArgumentError(
        concat("I2C transfer: needs 1 to ", kMaxMessages, " messages"));
  }
  std::array<i2c_msg, kMaxMessages> kernel{};
  for (size_t i = 0; i < messages.size(); ++i) {
    if (absl::Status valid = check_message(address, i, messages[i]); !valid.ok()) return valid;
    kernel[i].addr = address;
    kernel[i].flags = messages[i].flags;
    // The cast cannot truncate, because check_message has already capped the size at 8192.
    kernel[i].len = static_cast<uint16_t>(messages[i].data.size());
    kernel[i].buf = messages[i].data.data();
  }
  i2c_rdwr_ioctl_data request{kernel.data(), static_cast<uint32_t>(messages.size())};
  if (ioctl(fd_.get(), I2C_RDWR, &request) < 0) return os_error("I2C transfer", errno);
  return absl::OkStatus();
}

}  // namespace varnok::periphery
