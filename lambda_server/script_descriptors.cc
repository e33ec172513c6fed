// The libc calls that make a descriptor, as the service's own statically linked code reaches
// them (LuaJIT's io library, LuaSocket, the periphery modules, our own code), wrapped at link
// time (-Wl,--wrap, see CMakeLists.txt); libraries linked dynamically, gRPC among them, call
// libc directly. Every wrapper makes its descriptor close-on-exec, so that no child process
// of a script inherits another call's files and sockets, and applies the scripts' ceiling of
// descriptor_reserve.h. Linked into the executable only: tests linking the service library
// call libc unwrapped.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "lambda_server/descriptor_reserve.h"

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_open64(const char* path, int flags, ...);
FILE* __real_fopen(const char* path, const char* mode);
FILE* __real_fopen64(const char* path, const char* mode);
FILE* __real_popen(const char* command, const char* mode);
int __real_pipe2(int fds[2], int flags);
FILE* __real_tmpfile();
FILE* __real_tmpfile64();
int __real_socket(int domain, int type, int protocol);
int __real_mkstemp(char* name);
int __real_mkstemp64(char* name);
}

namespace varnok::lambda_server {
namespace {

bool past_ceiling(int fd) {
  const int ceiling = script_descriptor_ceiling();
  return ceiling > 0 && fd >= ceiling;
}

// A descriptor at or above the ceiling is given back: every number below it is taken.
int checked(int fd) {
  if (fd < 0 || !past_ceiling(fd)) return fd;
  close(fd);
  errno = EMFILE;
  return -1;
}

FILE* checked(FILE* file) {
  if (file == nullptr || !past_ceiling(fileno(file))) return file;
  std::fclose(file);
  errno = EMFILE;
  return nullptr;
}

// For calls without a close-on-exec flag of their own.
FILE* close_on_exec(FILE* file) {
  if (file != nullptr) fcntl(fileno(file), F_SETFD, FD_CLOEXEC);
  return file;
}

// glibc's "e" mode flag opens with O_CLOEXEC (for popen: the service's end of the pipe).
std::string with_close_on_exec(const char* mode) {
  std::string flagged = mode == nullptr ? "" : mode;
  if (flagged.find('e') == std::string::npos) flagged += 'e';
  return flagged;
}

// The number the next descriptor would get, for popen, whose child cannot be taken back
// without waiting for it: -1 when none is free.
int next_descriptor() {
  const int probe = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (probe >= 0) close(probe);
  return probe;
}

mode_t mode_argument(int flags, va_list args) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? static_cast<mode_t>(va_arg(args, unsigned int))
             : 0;
}

}  // namespace
}  // namespace varnok::lambda_server

using varnok::lambda_server::checked;
using varnok::lambda_server::close_on_exec;
using varnok::lambda_server::mode_argument;
using varnok::lambda_server::with_close_on_exec;

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return checked(__real_open(path, flags | O_CLOEXEC, mode));
}

int __wrap_open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_argument(flags, args);
  va_end(args);
  return checked(__real_open64(path, flags | O_CLOEXEC, mode));
}

FILE* __wrap_fopen(const char* path, const char* mode) {
  return checked(__real_fopen(path, with_close_on_exec(mode).c_str()));
}

FILE* __wrap_fopen64(const char* path, const char* mode) {
  return checked(__real_fopen64(path, with_close_on_exec(mode).c_str()));
}

// io.popen inside a call (exec/child_processes.cc) makes its pipe here.
int __wrap_pipe2(int fds[2], int flags) {
  if (__real_pipe2(fds, flags | O_CLOEXEC) != 0) return -1;
  if (varnok::lambda_server::past_ceiling(fds[0]) || varnok::lambda_server::past_ceiling(fds[1])) {
    close(fds[0]);
    close(fds[1]);
    errno = EMFILE;
    return -1;
  }
  return 0;
}

FILE* __wrap_popen(const char* command, const char* mode) {
  const int next = varnok::lambda_server::next_descriptor();
  if (next < 0 || varnok::lambda_server::past_ceiling(next)) {
    errno = EMFILE;
    return nullptr;
  }
  return __real_popen(command, with_close_on_exec(mode).c_str());
}

FILE* __wrap_tmpfile() { return checked(close_on_exec(__real_tmpfile())); }

FILE* __wrap_tmpfile64() { return checked(close_on_exec(__real_tmpfile64())); }

int __wrap_socket(int domain, int type, int protocol) {
  return checked(__real_socket(domain, type | SOCK_CLOEXEC, protocol));
}

// accept is accept4 with the flag; accept4 itself is not reached from static code.
int __wrap_accept(int fd, sockaddr* address, socklen_t* length) {
  return checked(accept4(fd, address, length, SOCK_CLOEXEC));
}

int __wrap_mkstemp(char* name) { return checked(mkostemp(name, O_CLOEXEC)); }

int __wrap_mkstemp64(char* name) { return checked(mkostemp64(name, O_CLOEXEC)); }

}  // extern "C"
