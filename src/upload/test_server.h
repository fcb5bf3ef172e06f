// A loopback HTTP/1.1 server for upload tests that keeps each request's
// bytes exactly as they arrived, so that a test can check the multipart
// layout and the announced length byte for byte. One connection at a time;
// every reply closes its connection, after which the server reads to the
// end of the stream: bytes sent beyond the announced length land in
// `extra`.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::upload::testing {

struct RawRequest {
  std::string head;  // request line and header lines, up to the blank line
  std::string body;  // exactly Content-Length bytes (fewer if cut short)
  std::string extra;
  bool complete = false;  // the body reached Content-Length

  /// The first value of header `name` (case ignored), "" when absent.
  std::string Header(const std::string& name) const {
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      size_t end = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, end - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos && colon == name.size()) {
        bool same = true;
        for (size_t i = 0; i < colon; ++i) {
          same &= std::tolower(static_cast<unsigned char>(line[i])) ==
                  std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (same) {
          size_t v = line.find_first_not_of(' ', colon + 1);
          return v == std::string::npos ? "" : line.substr(v);
        }
      }
      pos = end;
    }
    return "";
  }
  std::string RequestLine() const { return head.substr(0, head.find("\r\n")); }
};

class RawServer {
 public:
  RawServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  /// The reply to every following request.
  void SetReply(int status, std::string reason, std::string body,
                std::string content_type = "application/json") {
    std::lock_guard<std::mutex> lock(mu_);
    std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nConnection: close\r\n";
    if (status != 204) {
      r += "Content-Type: " + content_type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
    } else {
      r += "\r\n";
    }
    reply_ = r;
  }

  std::vector<RawRequest> Requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{20, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      Handle(fd);
      ::close(fd);
    }
  }

  void Handle(int fd) {
    RawRequest req;
    std::string buf;
    char chunk[65536];
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.head = buf.substr(0, head_end + 2);
    buf.erase(0, head_end + 4);
    const size_t want =
        std::strtoull(req.Header("Content-Length").c_str(), nullptr, 10);
    while (buf.size() < want) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.complete = buf.size() >= want;
    req.body = buf.substr(0, want);
    if (buf.size() > want) req.extra = buf.substr(want);
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reply = reply_;
    }
    // Recorded before the reply goes out: the client may look at the
    // requests as soon as it has its reply.
    size_t index;
    {
      std::lock_guard<std::mutex> lock(mu_);
      index = requests_.size();
      requests_.push_back(req);
    }
    if (!req.complete) return;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string after_reply;
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      after_reply.append(chunk, static_cast<size_t>(n));
    }
    std::lock_guard<std::mutex> lock(mu_);
    requests_[index].extra += after_reply;
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::string reply_ =
      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  std::vector<RawRequest> requests_;
};

}  // namespace vorn::upload::testing
