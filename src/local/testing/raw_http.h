// For vorn-local's tests that speak HTTP on a raw socket: reading one reply
// and nothing after it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace vorn::local::testing {

/// The first reply on a connection: status 0 when none came whole before
/// the peer closed or a wait ran out.
struct RawReply {
  int status = 0;
  std::string body;
  /// Only when asked for: the server ended the connection after it.
  bool closed = false;
};

/// Reads one reply from `fd`: its head, then as many body bytes as its
/// Content-Length names, a byte at a time so that a second reply on the
/// connection stays unread. `bound` limits each wait and is a safety limit
/// only. With `then_wait_for_end`, also waits (as long) for the server to
/// close the connection and says whether it did.
inline RawReply ReadReply(
    int fd, std::chrono::milliseconds bound = std::chrono::seconds(60),
    bool then_wait_for_end = false) {
  RawReply reply;
  std::string in;
  size_t want = std::string::npos;
  const int wait_ms = static_cast<int>(bound.count());
  while (in.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return reply;
    char c;
    if (recv(fd, &c, 1, 0) <= 0) break;
    in += c;
    const size_t head_end = in.find("\r\n\r\n");
    if (want == std::string::npos && head_end != std::string::npos) {
      const size_t cl = in.find("Content-Length: ");
      want =
          head_end + 4 +
          (cl < head_end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0);
    }
  }
  const size_t head_end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos ||
      in.size() < want) {
    return reply;
  }
  reply.status = std::atoi(in.c_str() + 9);
  reply.body = in.substr(head_end + 4);
  if (then_wait_for_end) {
    pollfd p{fd, POLLIN, 0};
    char c;
    reply.closed = poll(&p, 1, wait_ms) > 0 && recv(fd, &c, 1, 0) == 0;
  }
  return reply;
}

}  // namespace vorn::local::testing
