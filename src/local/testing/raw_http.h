// For vorn-local's tests that speak HTTP on a raw socket: reading one reply
// and nothing after it.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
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

/// The backlog the kernel reports for the socket listening on loopback port
/// `port` (`ss -ltn`'s Send-Q), or -1 when ss showed no such socket. Tests
/// that call it skip first where ss is missing.
inline long ListenBacklog(int port) {
  const std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return -1;
  char line[512] = "";
  const bool got = std::fgets(line, sizeof line, p) != nullptr;
  pclose(p);
  char state[64];
  long recv_q = -1, send_q = -1;
  if (!got || std::sscanf(line, "%63s %ld %ld", state, &recv_q, &send_q) != 3) {
    return -1;
  }
  return send_q;
}

}  // namespace vorn::local::testing
