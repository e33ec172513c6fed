// One GPIO line requested through the GPIO character device (uAPI v2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "fd.h"

namespace varnok::periphery {

enum class GpioDirection { kIn, kOutLow, kOutHigh };
enum class GpioEdge { kNone, kRising, kFalling, kBoth };
enum class GpioBias { kDefault, kPullUp, kPullDown, kDisable };
enum class GpioDrive { kDefault, kOpenDrain, kOpenSource };

struct GpioLineConfig {
  GpioDirection direction = GpioDirection::kIn;
  GpioEdge edge = GpioEdge::kNone;
  GpioBias bias = GpioBias::kDefault;
  GpioDrive drive = GpioDrive::kDefault;
  bool inverted = false;  // active low
};

// Edge detection needs an input, a drive mode an output; the message names the conflict.
absl::Status validate(const GpioLineConfig& config);
// The GPIO_V2_LINE_FLAG_* set for `config`.
uint64_t line_flags(const GpioLineConfig& config);

struct GpioEvent {
  GpioEdge edge = GpioEdge::kNone;
  uint64_t timestamp_ns = 0;  // CLOCK_MONOTONIC
};

class GpioLine {
 public:
  // Longest consumer label the kernel stores, without the terminating zero.
  static constexpr size_t kMaxLabelLength = 31;

  // `line` is an offset on the chip or the name of a line.
  static absl::StatusOr<GpioLine> open(std::string_view chip_path,
                                       std::variant<uint32_t, std::string_view> line,
                                       const GpioLineConfig& config, std::string_view label);

  absl::StatusOr<bool> read();
  absl::Status write(bool value);
  // True when an edge event is waiting. A negative timeout waits without limit.
  absl::StatusOr<bool> poll(int timeout_ms);
  // Blocks until an edge event arrives.
  absl::StatusOr<GpioEvent> read_event();
  absl::Status reconfigure(const GpioLineConfig& config);

  void close() { fd_.reset(); }
  bool is_open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  uint32_t line() const { return line_; }
  const GpioLineConfig& config() const { return config_; }
  const std::string& path() const { return path_; }
  const std::string& name() const { return name_; }
  const std::string& label() const { return label_; }
  const std::string& chip_name() const { return chip_name_; }
  const std::string& chip_label() const { return chip_label_; }

 private:
  GpioLine() = default;

  UniqueFd fd_;
  uint32_t line_ = 0;
  GpioLineConfig config_;
  std::string path_;
  std::string name_;
  std::string label_;
  std::string chip_name_;
  std::string chip_label_;
};

}  // namespace varnok::periphery
