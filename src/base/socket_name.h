// The address and port of either end of a connected socket, as an HTTP
// server tells its handlers where a connection comes from and arrives at.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace vorn {

struct SocketName {
  /// The address in its usual text form ("127.0.0.1", "::1").
  std::string ip;
  int port = 0;
};

namespace internal {

inline SocketName NameOf(const sockaddr_storage& addr) {
  SocketName name;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
    name.port = ntohs(in.sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    name.port = ntohs(in6.sin6_port);
  }
  name.ip = text;
  return name;
}

}  // namespace internal

/// The far end of the connected socket `fd`; none when the system cannot
/// tell (the socket is not connected). Other families than IPv4 and IPv6
/// give an empty address and port 0.
inline std::optional<SocketName> PeerName(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return internal::NameOf(addr);
}

/// This end of the socket `fd`, as PeerName tells the far one.
inline std::optional<SocketName> LocalName(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return internal::NameOf(addr);
}

}  // namespace vorn
