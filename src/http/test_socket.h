// Socket steps that the raw test peers and clients share: a listening
// socket on a port of loopback the kernel picks, a connection to a loopback
// port, and a send that does not stop half-way.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::http::testing {

/// Sends all of [data, data + n) on `fd`; false when the peer went away
/// first.
inline bool SendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
inline bool SendAll(int fd, const std::string& s) {
  return SendAll(fd, s.data(), s.size());
}

/// A socket connected to 127.0.0.1:`port`, or -1.
inline int ConnectToLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

/// A socket listening on 127.0.0.1 at a port the kernel picks, written to
/// `port`, with `backlog` connections held before they are accepted. A
/// test peer that cannot listen has nothing to test against: `who` names
/// it on standard error and the process ends.
inline int ListenOnLoopback(const char* who, int* port, int backlog = 16) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror(who);
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace vorn::http::testing
