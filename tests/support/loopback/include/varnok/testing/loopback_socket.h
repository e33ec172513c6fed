// A TCP socket bound to a port the system picks, for the tests' own peers: listening ones
// that scripts or clients connect to, and bound ones that refuse every connection.
#pragma once

#include <netinet/in.h>

namespace varnok::testing {

class BoundSocket {
 public:
  // Bound to `address` (network order), listening with `backlog` unless it is 0, in which
  // case connections to the port are refused while the socket lives. A failure is a test
  // failure, and leaves fd() negative.
  explicit BoundSocket(int backlog, in_addr_t address = htonl(INADDR_LOOPBACK));
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  // Ends an accept() waiting on the socket in another thread; the socket stays open.
  void stop_accepting() const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port on which nothing listens: bound once to learn it, then closed again.
int closed_loopback_port();

}  // namespace varnok::testing
