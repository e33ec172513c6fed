// LEDs through the sysfs LED class.
#include "led.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "text.h"

namespace varnok::periphery {
namespace {

// Attribute files are small; a page is what sysfs ever returns.
constexpr size_t kMaxAttributeSize = 4096;

// Reads from offset 0 with pread, so the descriptor's file position plays no part and the
// long-lived brightness descriptor can be read again and again. Short reads are continued until
// end of file or until the buffer is full; text beyond kMaxAttributeSize is left out without an
// error.
absl::StatusOr<std::string> read_all(int fd, std::string_view operation) {
  std::string text(kMaxAttributeSize, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(operation, errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// sysfs attributes hold one line; anything after it is not part of the value.
std::string_view first_line(std::string_view text) { return text.substr(0, text.find('\n')); }

// The whole stripped first line must be a decimal uint32_t: "255\n" gives 255, while "12abc" stops
// early, "-1" has no unsigned form and "4294967296" is out of range, and each of these is a
// DataLossError.
absl::StatusOr<uint32_t> parse_number(std::string_view text, std::string_view operation) {
  std::string_view digits = strip(first_line(text));
  uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return absl::DataLossError(concat(operation, ": not a number: ", quoted(digits)));
  }
  return value;
}

// Writes at explicit offsets from 0, resuming after a partial write and retrying when a signal
// interrupts. It does not truncate, so older bytes past the end of the text stay in a plain file.
absl::Status write_all(int fd, std::string_view text, std::string_view operation) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n =
        ::pwrite(fd, text.data() + written, text.size() - written, static_cast<off_t>(written));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(operation, errno);
    }
    written += static_cast<size_t>(n);
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<Led> Led::open(std::string_view root, std::string_view name) {
  // The name becomes one path component below root, so separators and dot names are refused; an
  // embedded zero would cut the path short at the system call.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError(concat("LED open: invalid name ", quoted(name)));
  }
  std::string directory = concat(root, "/", name);
  // Built before directory is moved into the Led below.
  std::string brightness_path = directory + "/brightness";
  absl::StatusOr<UniqueFd> fd = open_fd(brightness_path, O_RDWR, "LED open");
  if (!fd.ok()) return fd.status();
  Led led(std::string(name), std::move(directory), std::move(*fd));
  // An LED without a readable maximum is not usable: write(true) needs it.
  if (absl::StatusOr<uint32_t> max = led.max_brightness(); !max.ok()) return max.status();
  return led;
}

// Opens the file anew for each call and needs only directory_, not the brightness descriptor.
absl::StatusOr<std::string> Led::read_file(const char* file, std::string_view operation) {
  std::string path = concat(directory_, "/", file);
  absl::StatusOr<UniqueFd> fd = open_fd(path, O_RDONLY, operation);
  if (!fd.ok()) return fd.status();
  return read_all(fd->get(), operation);
}

absl::StatusOr<uint32_t> Led::brightness() {
  absl::StatusOr<std::string> text = read_all(brightness_fd_.get(), "LED read brightness");
  if (!text.ok()) return text.status();
  return parse_number(*text, "LED read brightness");
}

// On a plain file, writing 7 over "255\n" leaves "7\n5\n"; brightness() still returns 7 because
// parse_number looks at the first line only.
absl::Status Led::set_brightness(uint32_t value) {
  // The newline ends the value for readers of a plain file as it does for sysfs.
  return write_all(brightness_fd_.get(), concat(value, "\n"), "LED write brightness");
}

absl::StatusOr<uint32_t> Led::max_brightness() {
  absl::StatusOr<std::string> text = read_file("max_brightness", "LED read max_brightness");
  if (!text.ok()) return text.status();
  return parse_number(*text, "LED read max_brightness");
}

absl::StatusOr<std::string> Led::trigger() {
  absl::StatusOr<std::string> text = read_file("trigger", "LED read trigger");
  if (!text.ok()) return text.status();
  // sysfs lists every trigger and brackets the active one: "none [timer] heartbeat".
  std::string_view line = first_line(*text);
  size_t open = line.find('[');
  // If there is no '[', open is npos and this search finds nothing either.
  size_t close = line.find(']', open);
  if (open != std::string_view::npos && close != std::string_view::npos) {
    // For "none [timer] heartbeat", open is 5 and close is 11, so five characters from position 6
    // give "timer".
    return std::string(line.substr(open + 1, close - open - 1));
  }
  // Without brackets the whole line is the answer, as when a plain file holds just the name
  // set_trigger wrote.
  return std::string(strip(line));
}

// Splits the same line that trigger() reads, keeping the file's order and removing the brackets
// from the active entry.
absl::StatusOr<std::vector<std::string>> Led::triggers() {
  absl::StatusOr<std::string> text = read_file("trigger", "LED read trigger");
  if (!text.ok()) return text.status();
  std::vector<std::string> names;
  std::string_view rest = first_line(*text);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(" \t");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (word.size() >= 2 && word.front() == '[' && word.back() == ']') {
      word = word.substr(1, word.size() - 2);
    }
    // Adjacent or trailing separators produce empty words, which are dropped here.
    if (!word.empty()) names.emplace_back(word);
  }
  return names;
}

absl::Status Led::set_trigger(std::string_view trigger) {
  // Whitespace and brackets are refused because trigger() and triggers() use them as delimiters,
  // so such a name could not be read back intact.
  if (trigger.empty() || trigger.size() > 64 ||
      trigger.find_first_of(" \t\n\r[]/", 0) != std::string_view::npos ||
      trigger.find('\0') != std::string_view::npos) {
    return absl::InvalidArgumentError(
        concat("LED write trigger: invalid trigger name ", quoted(trigger)));
  }
  std::string path = concat(directory_, "/trigger");
  // O_TRUNC clears a longer earlier name from a plain file, since write_all itself leaves old
  // bytes behind.
  absl::StatusOr<UniqueFd> fd = open_fd(path, O_WRONLY | O_TRUNC, "LED write trigger");
  if (!fd.ok()) return fd.status();
  return write_all(fd->get(), concat(trigger, "\n"), "LED write trigger");
}

}  // namespace varnok::periphery
