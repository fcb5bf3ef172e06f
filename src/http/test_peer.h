// Test support: a loopback HTTP peer that misbehaves on purpose, in the
// ways real networks do (silence, a body cut short, a reset).
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::http::testing {

enum class PeerAct {
  kSilentAfterAccept,       // reads the request, then sends nothing
  kSilentMidBody,           // sends the head and part of the body, then nothing
  kCloseMidBody,            // head and part of the body, then closes, in one go
  kCloseMidBodyAfterPause,  // the same, with a pause before the close
  kResetAfterRequest,       // reads the request, then resets the connection
  kTrickle,                 // the whole body, one byte every 20 ms
};

/// Serves every connection the same way until destroyed. Replies announce
/// kAnnounced bytes of text/plain; the part sent before a break is kPart.
class MisbehavingPeer {
 public:
  static constexpr size_t kAnnounced = 100;
  static constexpr char kPart[] = "0123456789";

  explicit MisbehavingPeer(PeerAct act);
  /// Wakes every connection still open, closes them and joins the thread.
  ~MisbehavingPeer();
  MisbehavingPeer(const MisbehavingPeer&) = delete;
  MisbehavingPeer& operator=(const MisbehavingPeer&) = delete;

  int port() const { return port_; }
  /// "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  /// The request heads received so far (request line and header fields).
  std::vector<std::string> Heads() const;

 private:
  void Serve();
  void Handle(int fd);
  // Waits up to `ms` (-1: for ever) for the peer to close or the server to
  // stop; true when it is time to go.
  bool WaitForEnd(int fd, int ms) const;

  PeerAct act_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
};

}  // namespace vorn::http::testing
