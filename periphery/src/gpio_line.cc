// GPIO lines through the character device: line requests, values and edge events (uAPI v2).
#include "gpio_line.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text.h"

namespace varnok::periphery {
namespace {

bool is_output(const GpioLineConfig& config) { return config.direction != GpioDirection::kIn; }

// The kernel's fixed-size name fields are zero-padded but not always zero-terminated.
std::string from_field(const char (&field)[GPIO_MAX_NAME_SIZE]) {
  // strnlen stops at the first zero byte or at the end of the field, so a name that fills the
  // field is not read past its end.
  return std::string(field, strnlen(field, GPIO_MAX_NAME_SIZE));
}

// The line configuration as the kernel takes it: flags plus the initial value of an output.
gpio_v2_line_config kernel_config(const GpioLineConfig& config) {
  gpio_v2_line_config kernel{};
  kernel.flags = line_flags(config);
  // An attribute applies to the lines whose bits are in its mask. One line is requested, so bit 0
  // stands for it whatever its offset on the chip. The value is logical: kOutHigh with `inverted`
  // set drives the line physically low.
  if (is_output(config)) {
    kernel.num_attrs = 1;
    kernel.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    kernel.attrs[0].attr.values = config.direction == GpioDirection::kOutHigh ? 1 : 0;
    kernel.attrs[0].mask = 1;
  }
  return kernel;
}

// The structure starts zeroed because the kernel refuses a request whose padding is not zero.
absl::StatusOr<gpio_v2_line_info> line_info(int chip_fd, uint32_t offset) {
  gpio_v2_line_info info{};
  info.offset = offset;
  if (ioctl(chip_fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) != 0) {
    return os_error("GPIO get line info", errno);
  }
  return info;
}

// Asks the kernel about one offset after another and stops at the first match, so the lowest
// offset wins when a name occurs twice. A failed query ends the search with its own error instead
// of passing for "not found".
absl::StatusOr<uint32_t> find_line(int chip_fd, const gpiochip_info& chip, std::string_view name) {
  for (uint32_t offset = 0; offset < chip.lines; ++offset) {
    absl::StatusOr<gpio_v2_line_info> info = line_info(chip_fd, offset);
    if (!info.ok()) return info.status();
    if (from_field(info->name) == name) return offset;
  }
  return absl::NotFoundError(
      concat("GPIO open: no line named ", quoted(name), " on ", from_field(chip.name)));
}

}  // namespace

// Gives a readable reason for combinations the kernel would refuse with a bare EINVAL. The
// messages carry no prefix because open and reconfigure each add their own.
absl::Status validate(const GpioLineConfig& config) {
  if (config.edge != GpioEdge::kNone && is_output(config)) {
    return absl::InvalidArgumentError("edge detection needs direction \"in\"");
  }
  if (config.drive != GpioDrive::kDefault && !is_output(config)) {
    return absl::InvalidArgumentError("a drive mode needs an output direction");
  }
  return absl::OkStatus();
}

// One direction flag is set in every case, and the other settings add to it; the defaults add
// nothing. For example, input, kRising and kPullUp give INPUT, EDGE_RISING and BIAS_PULL_UP
// together.
uint64_t line_flags(const GpioLineConfig& config) {
  uint64_t flags = is_output(config) ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
  if (config.inverted) flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
  switch (config.edge) {
    case GpioEdge::kNone:
      break;
    case GpioEdge::kRising:
      flags |= GPIO_V2_LINE_FLAG_EDGE_RISING;
      break;
    case GpioEdge::kFalling:
      flags |= GPIO_V2_LINE_FLAG_EDGE_FALLING;
      break;
    case GpioEdge::kBoth:
      flags |= GPIO_V2_LINE_FLAG_EDGE_RISING | GPIO_V2_LINE_FLAG_EDGE_FALLING;
      break;
  }
  switch (config.bias) {
    case GpioBias::kDefault:
      break;
    case GpioBias::kPullUp:
      flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_UP;
      break;
    case GpioBias::kPullDown:
      flags |= GPIO_V2_LINE_FLAG_BIAS_PULL_DOWN;
      break;
    case GpioBias::kDisable:
      flags |= GPIO_V2_LINE_FLAG_BIAS_DISABLED;
      break;
  }
  switch (config.drive) {
    case GpioDrive::kDefault:
      break;
    case GpioDrive::kOpenDrain:
      flags |= GPIO_V2_LINE_FLAG_OPEN_DRAIN;
      break;
    case GpioDrive::kOpenSource:
      flags |= GPIO_V2_LINE_FLAG_OPEN_SOURCE;
      break;
  }
  return flags;
}

absl::StatusOr<GpioLine> GpioLine::open(std::string_view chip_path,
                                        std::variant<uint32_t, std::string_view> line,
                                        const GpioLineConfig& config, std::string_view label) {
  if (absl::Status valid = validate(config); !valid.ok()) {
    return absl::InvalidArgumentError(concat("GPIO open: ", message_of(valid)));
  }
  // The memcpy into request.consumer below relies on this length limit. A zero byte would cut the
  // label short in the kernel's view while label_ kept all of it.
  if (label.size() > kMaxLabelLength || label.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError(
        concat("GPIO open: label must be at most ", kMaxLabelLength, " bytes without zero bytes"));
  }
  std::string path(chip_path);
  // The chip descriptor is needed only during this function and closes on every return; the
  // requested line lives on through its own descriptor.
  absl::StatusOr<UniqueFd> chip = open_fd(path, O_RDWR, "GPIO open");
  if (!chip.ok()) return chip.status();

  gpiochip_info chip_info{};
  if (ioctl(chip->get(), GPIO_GET_CHIPINFO_IOCTL, &chip_info) != 0) {
    return os_error("GPIO get chip info", errno);
  }
  uint32_t offset = 0;
  if (const auto* name = std::get_if<std::string_view>(&line)) {
    absl::StatusOr<uint32_t> found = find_line(chip->get(), chip_info, *name);
    if (!found.ok()) return found.status();
    offset = *found;
  } else {
    offset = std::get<uint32_t>(line);
    // Offsets count from 0, so a chip with 8 lines accepts 0 to 7. A line found by name needs no
    // such check, as find_line stays below chip.lines.
    if (offset >= chip_info.lines) {
      return absl::OutOfRangeError(concat("GPIO open: line ", offset, " out of range (",
                                          from_field(chip_info.name), " has ", chip_info.lines,
                                          " lines)"));
    }
  }
  // Fetched before the line is requested, so a failure here leaves no line claimed.
  absl::StatusOr<gpio_v2_line_info> info = line_info(chip->get(), offset);
  if (!info.ok()) return info.status();

  gpio_v2_line_request request{};
  request.offsets[0] = offset;
  request.num_lines = 1;
  std::memcpy(request.consumer, label.data(), label.size());
  request.config = kernel_config(config);
  if (ioctl(chip->get(), GPIO_V2_GET_LINE_IOCTL, &request) != 0) {
    return os_error("GPIO request line", errno);
  }

  GpioLine gpio;
  // Ownership is taken before the strings are copied, so the descriptor is closed if one of those
  // copies throws.
  gpio.fd_.reset(request.fd);
  gpio.line_ = offset;
  gpio.config_ = config;
  gpio.path_ = std::move(path);
  gpio.name_ = from_field(info->name);
  gpio.label_ = std::string(label);
  gpio.chip_name_ = from_field(chip_info.name);
  gpio.chip_label_ = from_field(chip_info.label);
  return gpio;
}

// Bit 0 is the one requested line. The kernel applies ACTIVE_LOW, so the result is the logical
// value: an inverted line that is physically low reads true.
absl::StatusOr<bool> GpioLine::read() {
  gpio_v2_line_values values{};
  values.mask = 1;
  if (ioctl(fd_.get(), GPIO_V2_LINE_GET_VALUES_IOCTL, &values) != 0) {
    return os_error("GPIO read", errno);
  }
  return (values.bits & 1) != 0;
}

absl::Status GpioLine::write(bool value) {
  gpio_v2_line_values values{};
  values.bits = value ? 1 : 0;
  // The mask selects which lines the call changes; with a zero mask the value would not be
  // applied.
  values.mask = 1;
  if (ioctl(fd_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) != 0) {
    return os_error("GPIO write", errno);
  }
  return absl::OkStatus();
}

// A timeout comes back from poll_fd as 0 and becomes false. Polling consumes nothing, so a pending
// event is still there for read_event.
absl::StatusOr<bool> GpioLine::poll(int timeout_ms) {
  absl::StatusOr<short> ready = poll_fd(fd_.get(), POLLIN | POLLPRI, timeout_ms, "GPIO poll");
  if (!ready.ok()) return ready.status();
  return *ready != 0;
}

// Takes one event per call and leaves later ones queued. It blocks while the queue is empty, so a
// caller that must not wait polls first.
absl::StatusOr<GpioEvent> GpioLine::read_event() {
  gpio_v2_line_event event{};
  ssize_t n;
  do {
    n = ::read(fd_.get(), &event, sizeof event);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return os_error("GPIO read event", errno);
  // The cast is sound only because negative results have already returned above.
  if (static_cast<size_t>(n) != sizeof event) {
    return absl::DataLossError("GPIO read event: short read");
  }
  GpioEvent result;
  // An event id that is neither rising nor falling is reported as kNone rather than as an error.
  result.edge = event.id == GPIO_V2_LINE_EVENT_RISING_EDGE    ? GpioEdge::kRising
                : event.id == GPIO_V2_LINE_EVENT_FALLING_EDGE ? GpioEdge::kFalling
                                                              : GpioEdge::kNone;
  // line_flags asks for no other event clock, so the kernel stamps events with its monotonic
  // clock, which is good for intervals but is not the time of day.
  result.timestamp_ns = event.timestamp_ns;
  return result;
}

// Changes the line without releasing it. An output direction carries its initial value again, so
// kOutHigh sets the line to 1 even if the last write was false.
absl::Status GpioLine::reconfigure(const GpioLineConfig& config) {
  if (absl::Status valid = validate(config); !valid.ok()) {
    return absl::InvalidArgumentError(concat("GPIO set configuration: ", message_of(valid)));
  }
  gpio_v2_line_config kernel = kernel_config(config);
  if (ioctl(fd_.get(), GPIO_V2_LINE_SET_CONFIG_IOCTL, &kernel) != 0) {
    return os_error("GPIO set configuration", errno);
  }
  // Stored only after the kernel has accepted it, so after a failure config_ still describes the
  // settings in force.
  config_ = config;
  return absl::OkStatus();
}

}  // namespace varnok::periphery
