// What LuaSocket's C core calls in place of the C library's waiting functions
// (its references are renamed at build time, see CMakeLists.txt). On a call's
// fiber a wait parks the call instead of holding the worker; everywhere else it
// is the C library's own call. The C core runs unchanged above them, so every
// result, partial result and error a script sees is the plain core's.
//
// A stopped call's wait ends at once as a timeout: the core returns "timeout"
// to the script, whose next instruction meets the stop.
#include <netdb.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varnok/exec/wait_scope.h"

namespace {

using varnok::exec::WaitEnd;
using varnok::exec::WaitScope;
using Clock = WaitScope::Clock;

std::optional<Clock::time_point> deadline_after(std::optional<std::chrono::microseconds> wait) {
  if (!wait) return std::nullopt;
  return Clock::now() + *wait;
}

// ---- Name lookups -------------------------------------------------------------

// A copy of what a lookup asked, owned by the lookup itself: a stopped call
// moves on while the resolver thread finishes.
struct AddressLookup {
  std::optional<std::string> node;
  std::optional<std::string> service;
  std::optional<addrinfo> hints;
  addrinfo* result = nullptr;
  int status = EAI_AGAIN;
  int error = 0;
  bool taken = false;
  ~AddressLookup() {
    if (!taken && result != nullptr) freeaddrinfo(result);
  }
};

std::optional<std::string> copy(const char* text) {
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

const char* c_str(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

// The results of gethostbyname and gethostbyaddr: per thread, where the C
// library keeps one for the whole process. LuaSocket copies them out before it
// can wait again, so one per thread suffices and no lock is needed.
struct HostResult {
  hostent entry{};
  std::vector<char> buffer = std::vector<char>(16 * 1024);
};

HostResult& host_result() {
  thread_local HostResult result;
  return result;
}

struct HostLookup {
  std::optional<std::string> name;
  std::string address;  // for gethostbyaddr
  int family = AF_INET;
  HostResult found;
  bool ok = false;
  int h_error = 0;
  int error = 0;

  void run() {
    hostent* result = nullptr;
    int status;
    for (;;) {
      status = name ? gethostbyname_r(name->c_str(), &found.entry, found.buffer.data(),
                                      found.buffer.size(), &result, &h_error)
                    : gethostbyaddr_r(address.data(), static_cast<socklen_t>(address.size()),
                                      family, &found.entry, found.buffer.data(),
                                      found.buffer.size(), &result, &h_error);
      if (status != ERANGE) break;
      found.buffer.resize(found.buffer.size() * 2);
    }
    ok = status == 0 && result != nullptr;
    error = status;
  }
};

// Runs a lookup on the resolver threads when on a fiber, here otherwise.
// False when the call was stopped meanwhile.
template <typename Lookup>
bool run_lookup(const std::shared_ptr<Lookup>& lookup) {
  WaitScope* waits = WaitScope::current();
  if (waits == nullptr) {
    lookup->run();
    return true;
  }
  return waits->run_blocking([lookup] { lookup->run(); }) != WaitEnd::kStopped;
}

hostent* deliver(HostLookup& lookup) {
  if (!lookup.ok) {
    h_errno = lookup.h_error;
    errno = lookup.error;
    return nullptr;
  }
  // The pointers inside the entry point into the buffer, which moves along.
  HostResult& result = host_result();
  std::swap(result.entry, lookup.found.entry);
  std::swap(result.buffer, lookup.found.buffer);
  return &result.entry;
}

}  // namespace

extern "C" {

int varnok_socket_poll(pollfd* fds, nfds_t count, int timeout_ms) {
  WaitScope* waits = WaitScope::current();
  if (waits == nullptr || timeout_ms == 0) return poll(fds, count, timeout_ms);
  int ready = poll(fds, count, 0);
  if (ready != 0) return ready;
  const std::vector<pollfd> wanted(fds, fds + count);
  const std::optional<Clock::time_point> deadline = deadline_after(
      timeout_ms < 0
          ? std::nullopt
          : std::optional<std::chrono::microseconds>(std::chrono::milliseconds(timeout_ms)));
  for (;;) {
    const WaitEnd end = waits->wait_fds(wanted, deadline);
    if (end == WaitEnd::kStopped) return 0;
    ready = poll(fds, count, 0);
    if (ready != 0 || end == WaitEnd::kTimedOut) return ready;
  }
}

int varnok_socket_select(int count, fd_set* reads, fd_set* writes, fd_set* errors,
                         timeval* timeout) {
  WaitScope* waits = WaitScope::current();
  const bool no_wait = timeout != nullptr && timeout->tv_sec == 0 && timeout->tv_usec == 0;
  if (waits == nullptr || no_wait) return select(count, reads, writes, errors, timeout);
  // select() empties the sets it is given: each try starts from the originals.
  fd_set empty;
  FD_ZERO(&empty);
  const fd_set asked_reads = reads != nullptr ? *reads : empty;
  const fd_set asked_writes = writes != nullptr ? *writes : empty;
  const fd_set asked_errors = errors != nullptr ? *errors : empty;
  auto try_now = [&] {
    if (reads != nullptr) *reads = asked_reads;
    if (writes != nullptr) *writes = asked_writes;
    if (errors != nullptr) *errors = asked_errors;
    timeval zero{};
    return select(count, reads, writes, errors, &zero);
  };
  int ready = try_now();
  if (ready != 0) return ready;
  std::vector<pollfd> wanted;
  for (int fd = 0; fd < count; ++fd) {
    short events = 0;
    if (FD_ISSET(fd, &asked_reads)) events |= POLLIN;
    if (FD_ISSET(fd, &asked_writes)) events |= POLLOUT;
    if (FD_ISSET(fd, &asked_errors)) events |= POLLPRI;
    if (events != 0) wanted.push_back(pollfd{.fd = fd, .events = events, .revents = 0});
  }
  const std::optional<Clock::time_point> deadline = deadline_after(
      timeout == nullptr
          ? std::nullopt
          : std::optional<std::chrono::microseconds>(std::chrono::seconds(timeout->tv_sec) +
                                                     std::chrono::microseconds(timeout->tv_usec)));
  for (;;) {
    const WaitEnd end = waits->wait_fds(wanted, deadline);
    if (end == WaitEnd::kStopped) {
      // As a timeout: every set comes back empty.
      if (reads != nullptr) FD_ZERO(reads);
      if (writes != nullptr) FD_ZERO(writes);
      if (errors != nullptr) FD_ZERO(errors);
      return 0;
    }
    ready = try_now();
    if (ready != 0 || end == WaitEnd::kTimedOut) return ready;
  }
}

int varnok_socket_getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                              addrinfo** result) {
  if (WaitScope::current() == nullptr) return getaddrinfo(node, service, hints, result);
  auto lookup = std::make_shared<AddressLookup>();
  lookup->node = copy(node);
  lookup->service = copy(service);
  if (hints != nullptr) {
    // LuaSocket's hints carry flags and types only, no addresses or names.
    addrinfo plain{};
    plain.ai_flags = hints->ai_flags;
    plain.ai_family = hints->ai_family;
    plain.ai_socktype = hints->ai_socktype;
    plain.ai_protocol = hints->ai_protocol;
    lookup->hints = plain;
  }
  struct Run {
    std::shared_ptr<AddressLookup> lookup;
    void run() {
      lookup->status = getaddrinfo(c_str(lookup->node), c_str(lookup->service),
                                   lookup->hints ? &*lookup->hints : nullptr, &lookup->result);
      lookup->error = errno;
    }
  };
  auto run = std::make_shared<Run>(Run{lookup});
  if (!run_lookup(run)) return EAI_AGAIN;
  lookup->taken = true;
  *result = lookup->result;
  errno = lookup->error;
  return lookup->status;
}

int varnok_socket_getnameinfo(const sockaddr* address, socklen_t length, char* host,
                              socklen_t host_length, char* service, socklen_t service_length,
                              int flags) {
  if (WaitScope::current() == nullptr) {
    return getnameinfo(address, length, host, host_length, service, service_length, flags);
  }
  struct Lookup {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::vector<char> host, service;
    bool want_host = false, want_service = false;
    int flags = 0;
    int status = EAI_AGAIN;
    int error = 0;
    void run() {
      status = getnameinfo(reinterpret_cast<const sockaddr*>(&address), length,
                           want_host ? host.data() : nullptr, static_cast<socklen_t>(host.size()),
                           want_service ? service.data() : nullptr,
                           static_cast<socklen_t>(service.size()), flags);
      error = errno;
    }
  };
  auto lookup = std::make_shared<Lookup>();
  lookup->length = std::min<socklen_t>(length, sizeof lookup->address);
  std::memcpy(&lookup->address, address, lookup->length);
  lookup->want_host = host != nullptr;
  lookup->want_service = service != nullptr;
  lookup->host.resize(host != nullptr ? host_length : 0);
  lookup->service.resize(service != nullptr ? service_length : 0);
  lookup->flags = flags;
  if (!run_lookup(lookup)) return EAI_AGAIN;
  if (host != nullptr && host_length > 0) std::memcpy(host, lookup->host.data(), host_length);
  if (service != nullptr && service_length > 0) {
    std::memcpy(service, lookup->service.data(), service_length);
  }
  errno = lookup->error;
  return lookup->status;
}

hostent* varnok_socket_gethostbyname(const char* name) {
  auto lookup = std::make_shared<HostLookup>();
  lookup->name = std::string(name);
  if (!run_lookup(lookup)) {
    h_errno = TRY_AGAIN;
    return nullptr;
  }
  return deliver(*lookup);
}

hostent* varnok_socket_gethostbyaddr(const void* address, socklen_t length, int family) {
  auto lookup = std::make_shared<HostLookup>();
  lookup->address.assign(static_cast<const char*>(address), length);
  lookup->family = family;
  if (!run_lookup(lookup)) {
    h_errno = TRY_AGAIN;
    return nullptr;
  }
  return deliver(*lookup);
}

}  // extern "C"
