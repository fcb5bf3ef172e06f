// Socket steps that the raw test peers of the HTTP layer share: a listening
// socket on a port of loopback the kernel picks, and a send that does not
// stop half-way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::http::testing {

/// Sends all of `s` on `fd`; false when the peer went away first.
inline bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

/// A socket listening on 127.0.0.1 at a port the kernel picks, written to
/// `port`. A test peer that cannot listen has nothing to test against:
/// `who` names it on standard error and the process ends.
inline int ListenOnLoopback(const char* who, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror(who);
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace vorn::http::testing
