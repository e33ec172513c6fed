// A serial line (tty) in raw mode, configured through termios.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "fd.h"

struct termios;

namespace varnok::periphery {

enum class Parity { kNone, kOdd, kEven };

struct SerialSettings {
  int baudrate = 9600;
  int databits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  int stopbits = 1;  // 1 or 2
  bool xonxoff = false;
  bool rtscts = false;
};

// Checks ranges and that the baud rate is one termios knows; the message names the field.
absl::Status validate(const SerialSettings& settings);

// Puts `attrs` into raw mode with `settings`, which must be valid.
void apply_settings(const SerialSettings& settings, termios& attrs);
// The settings `attrs` describe; an unknown speed reads as baud rate 0.
SerialSettings settings_from(const termios& attrs);

class SerialPort {
 public:
  // Upper bound of one read, so that a script cannot make the service allocate without limit.
  static constexpr size_t kMaxReadLength = 1 << 20;

  static absl::StatusOr<SerialPort> open(std::string_view device, const SerialSettings& settings);

  // With a length: reads until `length` bytes arrived, the timeout expired or the line reached
  // end of file. Without: waits up to the timeout for input, then takes what is waiting (at most
  // kMaxReadLength). A negative timeout waits without limit. `length` must be <= kMaxReadLength.
  absl::StatusOr<std::string> read(std::optional<size_t> length, int timeout_ms);
  // Writes all of `data`; returns its size.
  absl::StatusOr<size_t> write(std::string_view data);
  // Waits until everything written has been transmitted (tcdrain).
  absl::Status flush();
  absl::StatusOr<int> input_waiting();
  absl::StatusOr<int> output_waiting();
  // True when a read would not block: input is waiting or the line hung up or failed.
  absl::StatusOr<bool> poll(int timeout_ms);

  // The line's current settings, read back from the terminal.
  absl::StatusOr<SerialSettings> settings();
  absl::Status configure(const SerialSettings& settings);

  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& device() const { return device_; }

 private:
  SerialPort(std::string device, UniqueFd fd) : device_(std::move(device)), fd_(std::move(fd)) {}

  std::string device_;
  UniqueFd fd_;
};

}  // namespace varnok::periphery
