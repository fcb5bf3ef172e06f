/*
 * Accepts loopback connections on one thread and gives each its own handler thread, which reads
 * and records the request head and then answers, refuses, trickles or tunnels as configured. The
 * handler list, lines and heads are shared between these threads and the test under one mutex. A
 * byte written to the wake pipe and never read makes each poll on it return, so the destructor can
 * end the waits and join the threads before it closes the descriptors they use.
 */
#include "http/test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "http/test_socket.h"

namespace vorn::http::testing {
namespace {

constexpr size_t kLongHead = 8 * 1024;

// Gives a connected socket that the caller must close, or -1 when the socket or the connection
// fails.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (fd >= 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TestProxy::TestProxy(ProxyAct act, std::string reply, int tunnel_port)
    : act_(act), reply_(std::move(reply)), tunnel_port_(tunnel_port) {
  if (::pipe(wake_) != 0) std::abort();
  listen_fd_ = ListenOnLoopback("test proxy", &port_);
  thread_ = std::thread([this] { Serve(); });
}

TestProxy::~TestProxy() {
  (void)!::write(wake_[1], "x", 1);
  // With the accept loop gone no handler can be added, so the list taken below is complete.
  thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handlers.swap(handlers_);
  }
  // Joined without the lock, because a handler still recording its request needs mu_ to finish.
  for (std::thread& t : handlers) t.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string TestProxy::Url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> TestProxy::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> TestProxy::Heads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return heads_;
}

// Content-Length counts bytes, not characters: a body of {} is announced as 2.
std::string TestProxy::JsonReply(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " Reply\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void TestProxy::Serve() {
  for (;;) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    // The lambda closes fd, so Handle can return from any point without doing so. Finished threads
    // stay in the list until the destructor joins them.
    handlers_.emplace_back([this, fd] {
      Handle(fd);
      ::close(fd);
    });
  }
}

void TestProxy::Handle(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 || fds[0].revents != 0) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
    // Checked after each read, even when that read completed the head.
    if (act_ == ProxyAct::kCloseOnLongHead && head.size() > kLongHead) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(head.substr(0, head.find("\r\n")));
      }
      // Closing with the rest of the head unread would reset the
      // connection; a server that closes in order reads it away first.
      Drain(fd);
      return;
    }
  }
  head = head.substr(0, head.find("\r\n\r\n") + 4);
  {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(head.substr(0, head.find("\r\n")));
    heads_.push_back(head);
  }
  switch (act_) {
    case ProxyAct::kAnswer:
    case ProxyAct::kCloseOnLongHead:
      (void)SendAll(fd, reply_);
      break;
    case ProxyAct::kRefuse:
      (void)SendAll(fd,
                    "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n");
      break;
    case ProxyAct::kTrickleHead:
      for (char c : reply_) {
        pollfd p{wake_[0], POLLIN, 0};
        // The wake pipe doubles as the timer: 0 means 50 ms passed, so a reply of 100 bytes takes
        // about 5 s; another result ends the act.
        if (::poll(&p, 1, 50) != 0) return;
        if (!SendAll(fd, std::string(1, c))) return;
      }
      break;
    case ProxyAct::kTunnel:
      if (head.rfind("CONNECT ", 0) != 0) {
        (void)SendAll(fd, reply_);
        return;
      }
      Tunnel(fd);
      break;
  }
  // Let the client read the reply before the connection goes.
  Drain(fd);
}

void TestProxy::Drain(int fd) {
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  pollfd fds[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
  // The 5 s start again after each read, so they limit silence and not the whole drain.
  while (::poll(fds, 2, 5000) > 0 && fds[0].revents == 0) {
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  }
}

// Copies bytes both ways until either side closes, a send fails or the proxy stops. The peer is
// connected before the 200 goes out, so a failed connection can still be answered with a 502.
void TestProxy::Tunnel(int client) {
  int peer = ConnectLoopback(tunnel_port_);
  if (peer < 0) {
    (void)SendAll(client,
                  "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    ::close(peer);
    return;
  }
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {
        {wake_[0], POLLIN, 0}, {client, POLLIN, 0}, {peer, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0 || fds[0].revents != 0) break;
    bool done = false;
    // Index 1 is the client and 2 the peer; bytes from one go to the other. A hang-up also sets
    // revents, and recv then reports the end.
    for (int i = 1; i < 3 && !done; ++i) {
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || !SendAll(i == 1 ? peer : client,
                             std::string(buf, static_cast<size_t>(n)))) {
        done = true;
      }
    }
    if (done) break;
  }
  ::close(peer);
}

}  // namespace vorn::http::testing
