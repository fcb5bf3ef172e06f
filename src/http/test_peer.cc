/*
 * Runs one background thread that accepts a loopback connection, reads and records its request
 * head, plays the configured act and closes it before accepting the next, so a second client waits
 * while one is held. The destructor stops the thread through a pipe: the byte written there is
 * never read, so the pipe stays readable and ends later polls too. Recorded heads are shared with
 * the test's thread under a mutex.
 */
#include "http/test_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/test_socket.h"

namespace vorn::http::testing {

MisbehavingPeer::MisbehavingPeer(PeerAct act) : act_(act) {
  if (::pipe(wake_) != 0) std::abort();
  listen_fd_ = ListenOnLoopback("misbehaving peer", &port_);
  // Started last, because Serve uses the pipe and the listening socket at once.
  thread_ = std::thread([this] { Serve(); });
}

MisbehavingPeer::~MisbehavingPeer() {
  (void)!::write(wake_[1], "x", 1);
  // The join comes before the closes, since the thread polls these descriptors until it returns.
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string MisbehavingPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> MisbehavingPeer::Heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

bool MisbehavingPeer::WaitForEnd(int fd, int ms) const {
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  for (;;) {
    // Each pass waits the full ms again, so bytes from the client extend the wait.
    int n = ::poll(fds, fd >= 0 ? 2 : 1, ms);
    if (n == 0) return false;
    if (n < 0) return true;
    if (fds[0].revents != 0) return true;
    // The client spoke again or went away: drain, and go when it is gone.
    char buf[4096];
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

void MisbehavingPeer::Serve() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
  }
}

void MisbehavingPeer::Handle(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) {
      ::close(fd);
      return;
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(fd);
      return;
    }
    head.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
  }
  const std::string reply_head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
      std::to_string(kAnnounced) + "\r\n\r\n";
  switch (act_) {
    case PeerAct::kSilentAfterAccept:
      WaitForEnd(fd, -1);
      break;
    case PeerAct::kSilentMidBody:
      // Ten of the 100 announced bytes go out, which leaves the client waiting for 90.
      if (SendAll(fd, reply_head + kPart)) WaitForEnd(fd, -1);
      break;
    case PeerAct::kCloseMidBody:
      SendAll(fd, reply_head + kPart);
      break;
    case PeerAct::kCloseMidBodyAfterPause:
      if (SendAll(fd, reply_head + kPart)) WaitForEnd(fd, 300);
      break;
    case PeerAct::kResetAfterRequest: {
      // Linger switched on with a time of zero makes close send a reset instead of an orderly end.
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case PeerAct::kTrickle:
      if (!SendAll(fd, reply_head)) break;
      for (size_t i = 0; i < kAnnounced; ++i) {
        if (!SendAll(fd, std::string(1, static_cast<char>('a' + i % 26))))
          break;
        // The wait that times out is the pause between bytes; 100 of them take about 2 s.
        if (WaitForEnd(fd, 20)) break;
      }
      break;
  }
  ::close(fd);
}

}  // namespace vorn::http::testing
