// An LED of the Linux LED class: the brightness, max_brightness and trigger files of
// <root>/<name>, where root is /sys/class/leds on a real system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "fd.h"

namespace varnok::periphery {

class Led {
 public:
  // Fails for names that would leave `root` ("", ".", "..", anything with '/').
  static absl::StatusOr<Led> open(std::string_view root, std::string_view name);

  absl::StatusOr<uint32_t> brightness();
  absl::Status set_brightness(uint32_t value);
  absl::StatusOr<uint32_t> max_brightness();
  // The active trigger ("none" when none is).
  absl::StatusOr<std::string> trigger();
  absl::Status set_trigger(std::string_view trigger);
  // Every trigger the LED offers.
  absl::StatusOr<std::vector<std::string>> triggers();

  void close() { brightness_fd_.reset(); }
  bool is_open() const { return brightness_fd_.valid(); }
  int fd() const { return brightness_fd_.get(); }
  const std::string& name() const { return name_; }

 private:
  Led(std::string name, std::string directory, UniqueFd brightness_fd)
      : name_(std::move(name)),
        directory_(std::move(directory)),
        brightness_fd_(std::move(brightness_fd)) {}

  absl::StatusOr<std::string> read_file(const char* file, std::string_view operation);

  std::string name_;
  std::string directory_;
  UniqueFd brightness_fd_;  // kept open: brightness is the value read and written most
};

}  // namespace varnok::periphery
