// Descriptor ownership and system-call helpers shared by the peripheral devices.
#include "fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>

namespace varnok::periphery {
namespace {

long long monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

}  // namespace

void UniqueFd::reset(int fd) {
  // close(2) is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

absl::Status os_error(std::string_view operation, int error_number) {
  return absl::ErrnoToStatus(error_number, absl::string_view(operation.data(), operation.size()));
}

absl::StatusOr<UniqueFd> open_fd(const std::string& path, int flags, std::string_view operation) {
  if (path.find('\0') != std::string::npos) {
    return absl::InvalidArgumentError(std::string(operation) + ": path contains a zero byte");
  }
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return os_error(operation, errno);
  }
}

absl::StatusOr<short> poll_fd(int fd, short events, int timeout_ms, std::string_view operation) {
  Deadline deadline(timeout_ms);
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, deadline.remaining_ms());
    if (ready > 0) return entry.revents;
    if (ready == 0) return static_cast<short>(0);
    if (errno != EINTR) return os_error(operation, errno);
  }
}

Deadline::Deadline(int timeout_ms) {
  if (timeout_ms >= 0) end_ns_ = monotonic_ns() + timeout_ms * 1'000'000LL;
}

int Deadline::remaining_ms() const {
  if (end_ns_ < 0) return -1;
  long long left_ns = end_ns_ - monotonic_ns();
  if (left_ns <= 0) return 0;
  // Round up so that a wait never ends before the deadline.
  long long left_ms = (left_ns + 999'999) / 1'000'000;
  return left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
}

}  // namespace varnok::periphery
