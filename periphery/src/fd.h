// Descriptor ownership and the few system-call helpers every device of the module shares.
#pragma once

#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace varnok::periphery {

// Owns one file descriptor and closes it once; -1 means "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<operation>: <strerror(error_number)>", e.g. "Serial read: Input/output error".
absl::Status os_error(std::string_view operation, int error_number);

// open(2) with O_CLOEXEC added and EINTR retried. A path with a zero byte is refused rather
// than cut short.
absl::StatusOr<UniqueFd> open_fd(const std::string& path, int flags, std::string_view operation);

// Waits up to `timeout_ms` (negative: without limit) for `events` on `fd`, retrying on EINTR with
// the time that is left. Returns the revents, 0 on timeout.
absl::StatusOr<short> poll_fd(int fd, short events, int timeout_ms, std::string_view operation);

// Milliseconds left until a deadline `timeout_ms` after construction; -1 throughout for "none".
class Deadline {
 public:
  explicit Deadline(int timeout_ms);
  int remaining_ms() const;

 private:
  long long end_ns_ = -1;
};

}  // namespace varnok::periphery
