/*
 * Serves each accepted connection on a worker thread, with limits on open connections per client
 * address and on each request's head. process_and_close_socket counts the connection under its
 * address, refuses it with a canned 503 or wraps the socket in a stream, and passes that stream to
 * httplib once per keep-alive request. The stream does its own buffering, so bytes received past
 * one request stay in it for the next. Every wait goes through one polling helper that also
 * watches the listening socket, which lets a stopping server release its workers. The address
 * counts are shared between workers and guarded by a mutex that is not held while requests are
 * served.
 */
#include "local/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace vorn::local {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds kSlice{100};

// Gives "" for a family other than IPv4 and IPv6, since the buffer starts out empty.
std::string AddressOf(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr,
              text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr,
              text, sizeof text);
  }
  return text;
}

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  }
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return 0;
}

// Polls `sock` for `events` until `deadline`, giving up early when the
// listening socket was closed (the server stops). True when ready.
bool PollUntil(socket_t sock, short events, Clock::time_point deadline,
               const std::atomic<socket_t>& listener) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    // The time left is cut to whole milliseconds, so under 1 ms counts as expired, and a deadline
    // already past returns false without polling once.
    if (left.count() <= 0 || listener == INVALID_SOCKET) return false;
    pollfd p{sock, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    // A hang-up or socket error also makes poll return a positive count; the recv or send that
    // follows then reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// One connection's byte stream for httplib: buffered reads, with the head
// of each request held to a time and size limit, and the head of each reply
// watched for "Connection: close".
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, std::chrono::seconds read_time,
                std::chrono::seconds write_time, const ConnectionLimits& limits,
                const std::atomic<socket_t>& listener)
      : sock_(sock),
        read_time_(read_time),
        write_time_(write_time),
        limits_(limits),
        listener_(listener) {}

  /// A new request begins: its head must be in within the head time.
  void StartRequest() {
    // The read buffer is left alone here: it may already hold the start of this request, received
    // together with the previous one.
    head_done_ = false;
    head_bytes_ = 0;
    last_ = {0, 0};
    head_deadline_ = Clock::now() + limits_.head_time;
    reply_head_.clear();
    reply_head_done_ = false;
    closes_ = false;
  }
  bool HasBuffered() const { return pos_ < len_; }
  /// Whether the reply to this request said "Connection: close".
  bool ReplyCloses() const { return closes_; }

  bool is_readable() const override {
    // Buffered bytes must be checked first, because poll sees only what is still in the kernel.
    return HasBuffered() || PollUntil(sock_, POLLIN, ReadDeadline(), listener_);
  }
  bool is_writable() const override {
    return PollUntil(sock_, POLLOUT, Clock::now() + write_time_, listener_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!HasBuffered() && !Fill()) return -1;
    if (!HasBuffered()) return 0;  // the peer closed
    size_t n = std::min(size, len_ - pos_);
    if (!head_done_) {
      // Only the head's bytes count against its limits.
      for (size_t i = 0; i < n; ++i) {
        const char c = buf_[pos_ + i];
        // A head ends at an empty line, either "\n\n" or "\n\r\n". For "\r\n\r\n", last_ holds
        // {'\n', '\r'} when the final '\n' arrives. As last_ outlives the call, the end is found
        // even when it is split over several reads.
        if (c == '\n' &&
            (last_[1] == '\n' || (last_[1] == '\r' && last_[0] == '\n'))) {
          head_done_ = true;
          // Stops the read right after the empty line, so body bytes are handed out by later calls
          // and never counted as head.
          n = i + 1;
          break;
        }
        last_ = {last_[1], c};
      }
      head_bytes_ += n;
      if (!head_done_ && head_bytes_ > limits_.head_bytes) return -1;
    }
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Must see the bytes before sending, as the caller asks ReplyCloses once the reply is written.
    WatchReply(ptr, size);
    size_t sent = 0;
    while (sent < size) {
      // The write time starts afresh for each send, so it bounds a stall and not the whole reply.
      if (!PollUntil(sock_, POLLOUT, Clock::now() + write_time_, listener_)) {
        return -1;
      }
      // MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE could end
      // the process.
      const ssize_t n = send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    // On failure ip and port keep the caller's values.
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressOf(addr);
      port = PortOf(addr);
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      ip = AddressOf(addr);
      port = PortOf(addr);
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  Clock::time_point ReadDeadline() const {
    const Clock::time_point by_read = Clock::now() + read_time_;
    // The read time restarts with each wait, but the head deadline is fixed, so sending a byte now
    // and then gains nothing. With a read time of 5 s and a head time of 10 s, a wait begun at 8 s
    // ends at 10 s, not 13 s.
    return head_done_ ? by_read : std::min(by_read, head_deadline_);
  }

  // Refills the buffer; false on a time-out or an error, true with len_ 0
  // when the peer closed.
  bool Fill() {
    // Emptied first, so that after a failure HasBuffered is false and no old bytes are read again.
    pos_ = len_ = 0;
    for (;;) {
      if (!PollUntil(sock_, POLLIN, ReadDeadline(), listener_)) return false;
      const ssize_t n = recv(sock_, buf_, sizeof buf_, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      len_ = static_cast<size_t>(n);
      return true;
    }
  }

  // Keeps the head of the final reply (after any "100 Continue") to see
  // whether it closes the connection.
  void WatchReply(const char* ptr, size_t size) {
    while (!reply_head_done_ && size > 0) {
      reply_head_ += *ptr++;
      --size;
      if (reply_head_.size() >= 4 &&
          reply_head_.compare(reply_head_.size() - 4, 4, "\r\n\r\n") == 0) {
        // Matches any 1xx status: "HTTP/1.1 100 Continue" is dropped, while "HTTP/1.1 200 OK"
        // differs at the tenth character. The loop goes on with the rest of the same write, which
        // may hold the final head.
        if (reply_head_.rfind("HTTP/1.1 1", 0) == 0) {
          reply_head_.clear();  // an interim reply; the final one follows
          continue;
        }
        std::string lower = reply_head_;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // The leading line break keeps "Proxy-Connection: close" from matching.
        closes_ = lower.find("\r\nconnection: close\r\n") != std::string::npos;
        reply_head_done_ = true;
      } else if (reply_head_.size() > 64 * 1024) {
        // Gives up on an oversized head to bound memory; closes_ stays false.
        reply_head_done_ = true;
      }
    }
  }

  const socket_t sock_;
  const std::chrono::seconds read_time_;
  const std::chrono::seconds write_time_;
  // Held by reference, like listener_: both belong to the server, which must outlive the stream.
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool head_done_ = false;
  size_t head_bytes_ = 0;
  std::array<char, 2> last_{0, 0};
  Clock::time_point head_deadline_;
  std::string reply_head_;
  bool reply_head_done_ = false;
  bool closes_ = false;
};

// Content-Length must equal the body's size: 9 for {"error":, 22 for the quoted text and 1 for the
// brace make 32.
constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n\r\n"
    "{\"error\":\"too many connections\"}";

}  // namespace

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  const size_t workers = limits_.workers;
  // httplib takes ownership of the pool. The lambda copies the count, so it doesn't depend on this
  // object.
  new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
}

bool GuardedServer::WaitForRequest(socket_t sock) const {
  return PollUntil(sock, POLLIN,
                   Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_),
                   svr_sock_);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  const std::string address =
      getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &peer_len) == 0
          ? AddressOf(peer)
          : std::string();
  bool admitted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A new address starts at 0. With a limit of 8, the eighth connection sees 7 and is admitted;
    // the ninth sees 8 and is refused without being counted. Peers whose address can't be read
    // share the entry "".
    size_t& open = open_[address];
    admitted = open < limits_.per_address;
    if (admitted) ++open;
  }
  bool ok = false;
  if (!admitted) {
    // Best effort and without waiting: the worker is wanted elsewhere.
    (void)!send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  } else {
    GuardedStream stream(sock, std::chrono::seconds(read_timeout_sec_),
                         std::chrono::seconds(write_timeout_sec_), limits_,
                         svr_sock_);
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      // Polling while a request is already buffered could wait for bytes that never come. The head
      // time starts only after this wait, so idle keep-alive time isn't charged to it.
      if (!stream.HasBuffered() && !WaitForRequest(sock)) break;
      stream.StartRequest();
      bool closed = false;
      // The last permitted request passes true, which makes httplib announce the close in its
      // reply.
      ok = process_request(stream, left == 1, closed, nullptr);
      // Going on after a closing reply could take an unread body for the next request's head.
      if (!ok || closed || stream.ReplyCloses()) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    // Only admitted connections get here, matching the increment above; erasing at 0 keeps the map
    // from growing with every address seen.
    if (--open_[address] == 0) open_.erase(address);
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ok;
}

}  // namespace vorn::local
