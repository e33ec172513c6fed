// A signalfd read by one thread: no handler runs in signal context and nothing is global.
#include "lambda_server/shutdown_signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "absl/strings/str_cat.h"

namespace varnok::lambda_server {
namespace {

// Used both for the thread mask and for the signalfd, which must agree: a signal reaches the
// signalfd only while it is blocked.
sigset_t shutdown_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The signal's default action, as if it had never been blocked: it ends the process.
[[noreturn]] void end_by(int signal_number) {
  // Reading the signalfd consumed the signal, so it is raised anew. Unblocking has to come before
  // raise(), which would otherwise leave the signal pending and let the process go on to _exit,
  // with 143 for SIGTERM (128 + 15) instead of a death by signal.
  std::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal_number);
  // Only when the default action did not end it (it always does for these two).
  _exit(128 + signal_number);
}

}  // namespace

absl::StatusOr<std::unique_ptr<ShutdownSignals>> ShutdownSignals::start() {
  sigset_t set = shutdown_set();
  if (int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    return absl::InternalError(absl::StrCat("cannot block SIGTERM and SIGINT: error ", error));
  }
  int signal_fd = signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd < 0) {
    return absl::InternalError(absl::StrCat("signalfd failed: errno ", errno));
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    // Saved first because close() may overwrite errno.
    int error = errno;
    close(signal_fd);
    return absl::InternalError(absl::StrCat("eventfd failed: errno ", error));
  }
  std::unique_ptr<ShutdownSignals> signals(new ShutdownSignals(signal_fd, stop_fd));
  // The thread starts once the object is fully built and keeps a bare pointer to it, which stays
  // valid because the destructor joins the thread.
  signals->thread_ = std::thread([raw = signals.get()] { raw->run(); });
  return signals;
}

ShutdownSignals::ShutdownSignals(int signal_fd, int stop_fd)
    : signal_fd_(signal_fd), stop_fd_(stop_fd) {}

ShutdownSignals::~ShutdownSignals() {
  uint64_t one = 1;
  // An eventfd write of 8 bytes cannot be short.
  while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // The write above makes stop_fd_ readable and so wakes poll(). Both descriptors are closed only
  // after the join, since run() uses them until it returns.
  thread_.join();
  close(stop_fd_);
  close(signal_fd_);
}

void ShutdownSignals::drain_from_now_on() {
  std::lock_guard lock(mutex_);
  draining_ = true;
}

int ShutdownSignals::wait_for_first() {
  std::unique_lock lock(mutex_);
  // A signal that came before this call is returned at once. first_ is never cleared, so later
  // calls get the same number.
  received_.wait(lock, [this] { return first_.has_value(); });
  return *first_;
}

void ShutdownSignals::run() {
  pollfd watched[] = {{.fd = signal_fd_, .events = POLLIN, .revents = 0},
                      {.fd = stop_fd_, .events = POLLIN, .revents = 0}};
  for (;;) {
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Stopping wins: when both descriptors are ready, the signal is left unread and not acted on.
    if (watched[1].revents != 0) return;
    signalfd_siginfo info;
    ssize_t got = read(signal_fd_, &info, sizeof info);
    if (got == static_cast<ssize_t>(sizeof info)) handle(static_cast<int>(info.ssi_signo));
  }
}

void ShutdownSignals::handle(int signal_number) {
  {
    std::lock_guard lock(mutex_);
    // While draining, a SIGTERM is stored as first_ and wakes the waiter; a SIGINT after it finds
    // first_ set and falls through to end_by(), as does any signal before draining.
    if (draining_ && !first_) {
      first_ = signal_number;
      received_.notify_all();
      return;
    }
  }
  end_by(signal_number);
}

std::string signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return std::to_string(signal_number);
  }
}

}  // namespace varnok::lambda_server
