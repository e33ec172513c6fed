// Spawning into process groups, parked waits on pidfds, pipes that park, and
// the end of what a call left running.
#include "varnok/exec/child_processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "varnok/exec/wait_scope.h"

extern char** environ;

namespace varnok::exec {
namespace {

thread_local ChildProcesses* bound_children = nullptr;

int open_pidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// Waits until `fd` is ready for `events`: parked on a call's fiber, blocking
// elsewhere. False when the call was stopped.
bool wait_ready(int fd, short events) {
  if (WaitScope* waits = WaitScope::current()) {
    return waits->wait_fds({pollfd{.fd = fd, .events = events, .revents = 0}}, std::nullopt) !=
           WaitEnd::kStopped;
  }
  pollfd wanted{.fd = fd, .events = events, .revents = 0};
  while (poll(&wanted, 1, -1) < 0 && errno == EINTR) {
  }
  return true;
}

// The stream of a pipe: a non-blocking descriptor whose waits park.
struct PipeCookie {
  int fd;
};

ssize_t pipe_read(void* cookie, char* buffer, size_t size) {
  const int fd = static_cast<PipeCookie*>(cookie)->fd;
  for (;;) {
    const ssize_t got = read(fd, buffer, size);
    if (got >= 0 || (errno != EAGAIN && errno != EINTR)) return got;
    if (errno == EAGAIN && !wait_ready(fd, POLLIN)) {
      errno = EINTR;
      return -1;
    }
  }
}

ssize_t pipe_write(void* cookie, const char* buffer, size_t size) {
  const int fd = static_cast<PipeCookie*>(cookie)->fd;
  size_t written = 0;
  while (written < size) {
    const ssize_t put = write(fd, buffer + written, size - written);
    if (put > 0) {
      written += static_cast<size_t>(put);
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN && wait_ready(fd, POLLOUT)) continue;
    if (put < 0 && errno == EAGAIN) errno = EINTR;
    // stdio takes a short count for an error; nothing written is an error.
    return written > 0 ? static_cast<ssize_t>(written) : -1;
  }
  return static_cast<ssize_t>(written);
}

int pipe_close(void* cookie) {
  auto* pipe = static_cast<PipeCookie*>(cookie);
  const int result = close(pipe->fd);
  delete pipe;
  return result;
}

void signal_group(pid_t group, int signal) { kill(-group, signal); }

}  // namespace

struct ChildProcesses::Child {
  pid_t pid = -1;
  int pidfd = -1;
  bool reaped = false;
  FILE* stream = nullptr;
  ~Child() {
    if (pidfd >= 0) close(pidfd);
  }
};

ChildProcesses::ChildProcesses(IoWatcher& watcher) : watcher_(watcher) {}

ChildProcesses::~ChildProcesses() { end_all(); }

ChildProcesses* ChildProcesses::current() { return bound_children; }

ChildProcesses::Bind::Bind(ChildProcesses* children)
    : previous_(std::exchange(bound_children, children)) {}

ChildProcesses::Bind::~Bind() { bound_children = previous_; }

std::shared_ptr<ChildProcesses::Child> ChildProcesses::spawn(const char* command, int child_stdin,
                                                             int child_stdout) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own group, so that ending it reaches whatever it starts; no signal
  // blocked, whatever the spawning thread blocks.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_stdin >= 0) posix_spawn_file_actions_adddup2(&actions, child_stdin, STDIN_FILENO);
  if (child_stdout >= 0) posix_spawn_file_actions_adddup2(&actions, child_stdout, STDOUT_FILENO);
  char shell[] = "/bin/sh";
  char flag[] = "-c";
  char* argv[] = {shell, flag, const_cast<char*>(command), nullptr};
  pid_t pid = -1;
  const int failed = posix_spawn(&pid, shell, &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    errno = failed;
    return nullptr;
  }
  auto child = std::make_shared<Child>();
  child->pid = pid;
  // Nobody else reaps our children, so the pid stays ours until waitpid.
  child->pidfd = open_pidfd(pid);
  children_.push_back(child);
  return child;
}

int ChildProcesses::wait_for(Child& child) {
  if (child.pidfd >= 0 && !wait_ready(child.pidfd, POLLIN)) {
    errno = EINTR;
    return -1;
  }
  int status = 0;
  pid_t got;
  while ((got = waitpid(child.pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) return -1;
  child.reaped = true;
  // A loop of commands must not hold a descriptor for each until the call ends.
  close(child.pidfd);
  child.pidfd = -1;
  return status;
}

int ChildProcesses::run_shell(const char* command) {
  if (command == nullptr) return access("/bin/sh", X_OK) == 0 ? 1 : 0;
  if (WaitScope* waits = WaitScope::current(); waits != nullptr && waits->stopped()) {
    errno = EINTR;
    return -1;
  }
  std::shared_ptr<Child> child = spawn(command, -1, -1);
  if (!child) return -1;
  return wait_for(*child);
}

FILE* ChildProcesses::open_pipe(const char* command, const char* mode) {
  const bool reading = mode[0] == 'r';
  if ((mode[0] != 'r' && mode[0] != 'w') || (mode[1] != '\0' && mode[1] != 'e')) {
    errno = EINVAL;
    return nullptr;
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  const int ours = reading ? ends[0] : ends[1];
  const int theirs = reading ? ends[1] : ends[0];
  std::shared_ptr<Child> child = reading ? spawn(command, -1, theirs) : spawn(command, theirs, -1);
  const int spawn_errno = errno;
  close(theirs);
  if (!child) {
    close(ours);
    errno = spawn_errno;
    return nullptr;
  }
  fcntl(ours, F_SETFL, fcntl(ours, F_GETFL) | O_NONBLOCK);
  cookie_io_functions_t functions{
      .read = pipe_read, .write = pipe_write, .seek = nullptr, .close = pipe_close};
  FILE* stream = fopencookie(new PipeCookie{ours}, reading ? "r" : "w", functions);
  if (stream == nullptr) {
    close(ours);
    return nullptr;
  }
  child->stream = stream;
  return stream;
}

bool ChildProcesses::owns_pipe(FILE* stream) const {
  return std::any_of(children_.begin(), children_.end(),
                     [stream](const auto& child) { return child->stream == stream; });
}

int ChildProcesses::close_pipe(FILE* stream) {
  auto found = std::find_if(children_.begin(), children_.end(),
                            [stream](const auto& child) { return child->stream == stream; });
  if (found == children_.end()) {
    errno = ECHILD;
    return -1;
  }
  std::shared_ptr<Child> child = *found;
  child->stream = nullptr;
  fclose(stream);
  WaitScope* waits = WaitScope::current();
  // Closing the state (no fiber) or stopped: the command ends with the call.
  if (waits == nullptr || waits->stopped()) return 0;
  return wait_for(*child);
}

void ChildProcesses::end_all() {
  const auto grace_end = IoWatcher::Clock::now() + kGrace;
  for (std::shared_ptr<Child>& child : children_) {
    if (child->stream != nullptr) {
      fclose(child->stream);
      child->stream = nullptr;
    }
    const pid_t group = child->pid;
    signal_group(group, SIGTERM);
    if (child->reaped || child->pidfd < 0) {
      // The leader is gone; what it left in its group gets the grace, then SIGKILL.
      watcher_.watch({}, grace_end, [group](IoWatcher::Outcome) { signal_group(group, SIGKILL); });
      continue;
    }
    // Reaped on the watcher thread: at its exit, or after SIGKILL at the grace's end.
    auto reap = [child](IoWatcher::Outcome) {
      waitpid(child->pid, nullptr, 0);
      child->reaped = true;
      signal_group(child->pid, SIGKILL);
    };
    IoWatcher& watcher = watcher_;
    watcher_.watch({pollfd{.fd = child->pidfd, .events = POLLIN, .revents = 0}}, grace_end,
                   [child, reap, &watcher](IoWatcher::Outcome outcome) {
                     if (outcome == IoWatcher::Outcome::kReady) {
                       reap(outcome);
                       return;
                     }
                     signal_group(child->pid, SIGKILL);
                     watcher.watch({pollfd{.fd = child->pidfd, .events = POLLIN, .revents = 0}},
                                   std::nullopt, reap);
                   });
  }
  children_.clear();
}

}  // namespace varnok::exec
