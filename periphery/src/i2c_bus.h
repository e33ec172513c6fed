// An I2C adapter through /dev/i2c-N: combined transfers with I2C_RDWR.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "fd.h"

namespace varnok::periphery {

// The message flags scripts may use, with the kernel's values (linux/i2c.h).
struct I2cFlag {
  const char* name;
  uint16_t value;
};
extern const I2cFlag kI2cFlags[8];

struct I2cMessage {
  uint16_t flags = 0;       // I2C_M_* bits
  std::span<uint8_t> data;  // bytes to write, or the buffer a read fills
};

class I2cBus {
 public:
  static constexpr size_t kMaxMessages = 42;         // I2C_RDWR_IOCTL_MAX_MSGS
  static constexpr size_t kMaxMessageLength = 8192;  // i2c-dev refuses longer messages

  static absl::StatusOr<I2cBus> open(std::string_view device);

  // Runs `messages` as one transaction with the device at `address` (7-bit, or 10-bit for
  // messages flagged I2C_M_TEN). Read messages get their buffers filled.
  absl::Status transfer(uint16_t address, std::span<I2cMessage> messages);

  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& device() const { return device_; }

 private:
  I2cBus(std::string device, UniqueFd fd) : device_(std::move(device)), fd_(std::move(fd)) {}

  std::string device_;
  UniqueFd fd_;
};

}  // namespace varnok::periphery
