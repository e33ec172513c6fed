// Child processes for integration tests: posix_spawn, pipes or a pty, /proc.
#include "varnok/testing/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "absl/status/status.h"
#include "varnok/settings/environment.h"
#include "varnok/testing/build_kind.h"

extern char** environ;

namespace varnok::testing {
namespace {

using Clock = std::chrono::steady_clock;

// In a sanitized build the sanitizer's symbolizer shares the program's stderr, and says so
// when it cannot read a module (ThreadSanitizer asks it about stack locations too). Such a
// line is the tool's, never the program's, so the program's lines are kept without it.
void add_stderr_line(std::vector<std::string>& lines, std::string line) {
  if (kSanitizedBuild && line.starts_with("LLVMSymbolizer: ")) return;
  lines.push_back(std::move(line));
}

absl::Status errno_status(std::string_view what) {
  // Reads errno itself, so the failing call must be the last thing that set it; spawn stores its
  // error code there for this reason.
  return absl::InternalError(std::string(what) + ": " + std::strerror(errno));
}

std::vector<std::string> child_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  // Keyed by name, so a change replaces the inherited value instead of adding a second entry for
  // the same variable.
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign, since a value may contain more of them: "A=b=c" gives the
    // name "A" and the value "b=c".
    size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : env) result.push_back(name + "=" + value);
  return result;
}

// The pointers borrow the strings' own buffers, so `texts` must outlive the result and stay
// unchanged. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

std::set<std::string> socket_inodes(pid_t pid) {
  std::set<std::string> inodes;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* handle = opendir(dir.c_str());
  // A process that is gone, or whose descriptors may not be read, counts as having no sockets.
  if (handle == nullptr) return inodes;
  while (dirent* entry = readdir(handle)) {
    char target[256];
    std::string link = dir + "/" + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // The entries "." and ".." are no links, so readlink fails on them and they are passed over.
    if (n <= 0) continue;
    std::string_view text(target, static_cast<size_t>(n));
    if (text.starts_with("socket:[") && text.ends_with("]")) {
      // Strips the 8 characters before the number and the bracket after it: "socket:[12345]" has
      // 14 characters, so 5 are taken from offset 8, giving "12345".
      inodes.insert(std::string(text.substr(8, text.size() - 9)));
    }
  }
  closedir(handle);
  return inodes;
}

}  // namespace

absl::StatusOr<std::unique_ptr<Process>> Process::spawn(ProcessOptions options) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which gets only the copies that
  // dup2 makes at its standard descriptors.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return errno_status("pipe");
  if (options.stderr_is_terminal) {
    if (openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) {
      return errno_status("openpty");
    }
    fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
    // No "\n" to "\r\n" translation: lines read back as written.
    termios mode{};
    tcgetattr(err_pipe[1], &mode);
    mode.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tcsetattr(err_pipe[1], TCSANOW, &mode);
  } else if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    return errno_status("pipe");
  }

  // The program path doubles as argv[0]. These vectors are named locals because argv and envp
  // point into them until posix_spawn returns.
  std::vector<std::string> argv_texts{options.path};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = child_environment(options.env);
  std::vector<char*> argv = pointers(argv_texts);
  std::vector<char*> envp = pointers(env_texts);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives end of file at once, so the child cannot wait for or take input
  // meant for the test runner.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  pid_t pid = -1;
  int error = posix_spawn(&pid, options.path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its write ends: while one is open, the stream never reaches its end, and
  // pump() would wait out its deadline even after the child has exited.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (error != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    // posix_spawn returns its error code instead of setting errno. It is stored after the two
    // closes, which could overwrite errno.
    errno = error;
    return errno_status("spawning " + options.path);
  }

  std::unique_ptr<Process> process(new Process());
  process->pid_ = pid;
  process->stdout_fd_ = out_pipe[0];
  process->stderr_fd_ = err_pipe[0];
  return process;
}

Process::~Process() {
  // Once the child is reaped its pid may belong to another process, so it is signalled only while
  // no exit status is stored. The kill comes before the blocking wait, which would otherwise last
  // as long as the child runs.
  if (!exit_status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    try_reap(true);
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (stderr_fd_ >= 0) close(stderr_fd_);
}

// Waits until a stream has something, reads at most one chunk from each ready stream and returns
// true, so callers can look at the new data between rounds. The deadline limits only the waiting:
// data already there is still read after it. False means that the deadline passed, polling failed
// or both streams are closed.
bool Process::pump(Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    for (int fd : {stdout_fd_, stderr_fd_}) {
      if (fd >= 0) fds[count++] = pollfd{fd, POLLIN, 0};
    }
    if (count == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already passed gives a negative rest, which poll would take as "wait forever";
    // clamped to 0 it just checks.
    int ready = poll(fds, count, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;

    bool progressed = false;
    for (nfds_t i = 0; i < count; ++i) {
      // Any event counts, not only POLLIN: a closed pipe may report only a hangup, and the read
      // below is what notices the end.
      if (fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      progressed = true;
      // Settled before the end-of-stream branch resets stderr_fd_, after which the comparison
      // would no longer hold.
      bool is_stderr = fds[i].fd == stderr_fd_;
      if (n <= 0) {  // end of stream; a pty reports EIO once the child is gone
        close(fds[i].fd);
        if (is_stderr) {
          stderr_fd_ = -1;
          // A last line without a newline is still kept as a line.
          if (!stderr_partial_.empty()) add_stderr_line(stderr_lines_, std::move(stderr_partial_));
          stderr_partial_.clear();
        } else {
          stdout_fd_ = -1;
        }
        continue;
      }
      if (!is_stderr) {
        stdout_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      stderr_partial_.append(buffer, static_cast<size_t>(n));
      size_t newline;
      // A chunk may hold several lines or end inside one: "ab\ncd\ne" adds "ab" and "cd", and "e"
      // waits for the next chunk.
      while ((newline = stderr_partial_.find('\n')) != std::string::npos) {
        add_stderr_line(stderr_lines_, stderr_partial_.substr(0, newline));
        stderr_partial_.erase(0, newline + 1);
      }
    }
    if (progressed) return true;
  }
}

std::optional<std::string> Process::wait_for_stderr_line(
    const std::function<bool(std::string_view line)>& match, std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // Counts the lines already tested, so each goes to `match` once however many rounds of reading
  // it takes.
  size_t checked = 0;
  for (;;) {
    for (; checked < stderr_lines_.size(); ++checked) {
      if (match(stderr_lines_[checked])) return stderr_lines_[checked];
    }
    if (!pump(deadline)) {
      for (; checked < stderr_lines_.size(); ++checked) {
        if (match(stderr_lines_[checked])) return stderr_lines_[checked];
      }
      return std::nullopt;
    }
  }
}

bool Process::try_reap(bool block) {
  // A child can be waited for only once, so later calls answer from the stored status.
  if (exit_status_) return true;
  int status = 0;
  pid_t result;
  do {
    result = waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (result < 0 && errno == EINTR);
  // Without blocking, waitpid returns 0 while the child still runs.
  if (result != pid_) return false;
  ExitStatus exit;
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  exit_status_ = exit;
  return true;
}

std::optional<ExitStatus> Process::wait_for_exit(std::chrono::milliseconds timeout) {
  Clock::time_point deadline = Clock::now() + timeout;
  // Draining comes first because a child blocked on a full pipe would never exit.
  while (pump(deadline)) {
  }
  // The streams may close before the process is gone, or stay open in a
  // grandchild: poll for the exit itself until the deadline.
  while (!try_reap(false)) {
    // Checked after an attempt to reap, so a child that has ended is reported even when reading
    // used up the whole timeout.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return exit_status_;
}

std::string Process::stderr_text() const {
  std::string text;
  for (const std::string& line : stderr_lines_) text += line + "\n";
  return text + stderr_partial_;
}

// Joins two views of /proc: the socket inodes among the process's descriptors, and the kernel's
// TCP tables, which give each socket's inode, state and local port.
std::vector<int> Process::listening_ports() const {
  std::set<std::string> inodes = socket_inodes(pid_);
  // A listening socket this process holds too was inherited (one made by another thread
  // just as the child was spawned, before it was marked close-on-exec): not the child's own.
  for (const std::string& shared : socket_inodes(getpid())) inodes.erase(shared);
  std::vector<int> ports;
  for (const char* table : {"tcp", "tcp6"}) {
    // This table covers the whole network namespace, not just the process, hence the filter by
    // inode below.
    std::ifstream file("/proc/" + std::to_string(pid_) + "/net/" + table);
    std::string line;
    std::getline(file, line);  // header
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state != "0A" || inodes.count(inode) == 0) continue;  // 0A: LISTEN
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
      // is 8080.
      ports.push_back(static_cast<int>(std::strtol(local.c_str() + colon + 1, nullptr, 16)));
    }
  }
  // A port open on both IPv4 and IPv6 appears twice. unique drops only neighbours, so the list is
  // sorted first, which also makes wait_for_listening_port() return the lowest port.
  std::sort(ports.begin(), ports.end());
  ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
  return ports;
}

std::optional<int> Process::wait_for_listening_port(std::chrono::milliseconds timeout) const {
  Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<int> ports = listening_ports();
    if (!ports.empty()) return ports.front();
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::send_signal(int signal_number) {
  // A reaped pid may have been given to another process, so nothing is sent once the exit status
  // is known.
  if (!exit_status_) kill(pid_, signal_number);
}

std::string built_program(std::string_view name) {
  return settings::env_value("VARNOK_BIN_DIR", settings::EnvText::kAnyBytes).value_or("build/bin") +
         "/" + std::string(name);
}

bool process_running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state follows the command name, which is in parentheses and may contain anything.
  const size_t name_end = line.rfind(')');
  // The state letter is two characters after the last parenthesis: in "42 (a) b) Z 1" the search
  // from the right skips the one inside the name and finds "Z", so the result is false.
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] != 'Z';
}

}  // namespace varnok::testing
