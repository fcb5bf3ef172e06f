// Test support: a small HTTP proxy on loopback that records what reaches it
// and either answers itself, tunnels CONNECT to one fixed peer, refuses, or
// trickles a reply head. Plain TCP only.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::http::testing {

enum class ProxyAct {
  kAnswer,           // every request gets `reply` (a whole HTTP reply)
  kTunnel,           // CONNECT is tunnelled to 127.0.0.1:<tunnel_port>
  kRefuse,           // every request gets 403 Forbidden
  kTrickleHead,      // `reply` sent one byte at a time, 1 byte per 50 ms
  kCloseOnLongHead,  // closes without a word (in order, reading the rest)
                     // when a head exceeds 8 KiB
};

class TestProxy {
 public:
  /// `reply` is used by kAnswer and kTrickleHead; `tunnel_port` by kTunnel.
  explicit TestProxy(ProxyAct act, std::string reply = "", int tunnel_port = 0);
  /// Stops serving, closes every connection and joins the threads.
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>".
  std::string Url() const;
  /// The request lines received so far ("GET http://h/p HTTP/1.1",
  /// "CONNECT h:443 HTTP/1.1").
  std::vector<std::string> Lines() const;
  /// The whole heads received so far.
  std::vector<std::string> Heads() const;

  /// A reply of `status` with a JSON body, closing the connection.
  static std::string JsonReply(int status, const std::string& body);

 private:
  void Serve();
  void Handle(int fd);
  void Tunnel(int client);
  // Ends sending on `fd` and reads what the client still sends until it
  // closes (at most 5 s of silence), so that the close is an orderly one.
  void Drain(int fd);

  ProxyAct act_;
  std::string reply_;
  int tunnel_port_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::thread> handlers_;
  std::vector<std::string> lines_;
  std::vector<std::string> heads_;
};

}  // namespace vorn::http::testing
