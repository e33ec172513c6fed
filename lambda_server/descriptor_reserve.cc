#include "lambda_server/descriptor_reserve.h"

#include <atomic>
#include <cerrno>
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

}  // namespace varnok::lambda_server
