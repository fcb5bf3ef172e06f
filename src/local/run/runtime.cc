#include "local/run/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/os.h"

namespace vorn::local {

std::optional<int> WaitForStatus(std::unique_lock<std::mutex>& lock,
                                 std::condition_variable& cv,
                                 const std::optional<int>& status,
                                 std::chrono::milliseconds timeout) {
  auto done = [&status] { return status.has_value(); };
  // wait_for adds the timeout to the clock's now, which overflows for
  // "forever" (milliseconds::max()).
  if (timeout >= std::chrono::hours(24 * 365)) {
    cv.wait(lock, done);
  } else if (timeout > std::chrono::milliseconds::zero()) {
    cv.wait_for(lock, timeout, done);
  }
  return status;
}

std::string NamePart(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 64)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += ok ? c : '-';
  }
  if (out.empty() || out[0] == '.') out.insert(0, "x");
  return out;
}

int FreeLoopbackPort() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return 0;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return 0;
  }
  return ntohs(addr.sin_port);
}

}  // namespace vorn::local
