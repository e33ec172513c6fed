#include "lambda_server/descriptor_reserve.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server {
namespace {

// Set once at start-up, read by the wrappers on any thread.
std::atomic<int> ceiling{0};

// A ceiling never leaves scripts less than half of a small limit.
int ceiling_for(rlim_t limit) {
  const rlim_t reserved = limit >= 2 * kReservedDescriptors ? kReservedDescriptors : limit / 2;
  const rlim_t below = limit - reserved;
  return below > static_cast<rlim_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(below);
}

}  // namespace

absl::StatusOr<rlim_t> raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return absl::InternalError(absl::StrCat("getrlimit(RLIMIT_NOFILE): ", std::strerror(errno)));
  }
  // An unlimited hard limit cannot be the soft one (the kernel caps it at fs.nr_open).
  if (limit.rlim_cur != limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return absl::InternalError(
          absl::StrCat("raising RLIMIT_NOFILE to ", limit.rlim_max, ": ", std::strerror(errno)));
    }
  }
  ceiling.store(ceiling_for(limit.rlim_cur), std::memory_order_relaxed);
  return limit.rlim_cur;
}

int script_descriptor_ceiling() { return ceiling.load(std::memory_order_relaxed); }

absl::Status close_inherited_descriptors_on_exec() {
  if (close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return absl::OkStatus();
  // Kernels before 5.11 lack the flag: one descriptor at a time.
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) {
    return absl::InternalError(absl::StrCat("listing /proc/self/fd: ", std::strerror(errno)));
  }
  while (const dirent* entry = readdir(listing)) {
    const int fd = std::atoi(entry->d_name);
    if (fd > STDERR_FILENO && fd != dirfd(listing)) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  closedir(listing);
  return absl::OkStatus();
}

}  // namespace varnok::lambda_server
