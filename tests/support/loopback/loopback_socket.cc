/*
 * Binds to port 0 so that the system picks a free port, then reads the number back with
 * getsockname, which lets tests run side by side without fixed ports.
 */
#include "varnok/testing/loopback_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varnok::testing {

BoundSocket::BoundSocket(int backlog, in_addr_t address) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = address;
  socklen_t length = sizeof bound;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      (backlog > 0 && listen(fd_, backlog) != 0) ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    ADD_FAILURE() << "cannot set up a test socket";
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(bound.sin_port);
}

BoundSocket::~BoundSocket() {
  if (fd_ >= 0) close(fd_);
}

void BoundSocket::stop_accepting() const {
  // Shutdown keeps the descriptor number reserved until the destructor closes it.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

// The temporary lives until the return expression is evaluated, so the port is read before the
// socket closes.
int closed_loopback_port() { return BoundSocket(0).port(); }

}  // namespace varnok::testing
