#include "local/net/connections.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/socket_name.h"

namespace vorn::local {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so that a stopping server is noticed soon.
constexpr std::chrono::milliseconds kSlice{100};
// How often deadlines of waiting connections are checked: the precision of
// the keep-alive and head times.
constexpr std::chrono::milliseconds kSweep{100};
// Bytes taken from a connection in one read.
constexpr size_t kReadBytes = 16 * 1024;

// Polls `sock` for `events` until `deadline`, giving up early when the
// listening socket was closed (the server stops). True when ready.
bool PollUntil(socket_t sock, short events, Clock::time_point deadline,
               const std::atomic<socket_t>& listener) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - Clock::now());
    if (left.count() <= 0 || listener == INVALID_SOCKET) return false;
    pollfd p{sock, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Finds the end of a request's head (an empty line, "\n" or "\r\n") in the
// bytes fed to it, across any number of pieces.
class HeadEnd {
 public:
  /// How many of the `n` bytes at `p` belong to the head: up to and
  /// including its last byte when it ends there, else all of them.
  size_t Feed(const char* p, size_t n) {
    for (size_t i = 0; i < n && !done_; ++i) {
      const char c = p[i];
      if (c == '\n' &&
          (last_[1] == '\n' || (last_[1] == '\r' && last_[0] == '\n'))) {
        done_ = true;
        return i + 1;
      }
      last_ = {last_[1], c};
    }
    return done_ ? 0 : n;
  }
  bool done() const { return done_; }

 private:
  std::array<char, 2> last_{0, 0};
  bool done_ = false;
};

// One connection's byte stream for httplib: buffered reads (starting with
// the bytes the reactor already took), with the head of each request held
// to a time and size limit, and the head of each reply watched for
// "Connection: close". The socket is non-blocking; waits are polls.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, std::chrono::seconds read_time,
                std::chrono::seconds write_time, const ConnectionLimits& limits,
                const std::atomic<socket_t>& listener, std::string buffered)
      : sock_(sock),
        read_time_(read_time),
        write_time_(write_time),
        limits_(limits),
        listener_(listener),
        buf_(std::move(buffered)) {}

  /// A new request begins: its head must be in by `head_deadline`.
  void StartRequest(Clock::time_point head_deadline) {
    head_ = HeadEnd();
    head_bytes_ = 0;
    head_deadline_ = head_deadline;
    head_cut_ = false;
    reply_head_.clear();
    reply_head_done_ = false;
    closes_ = false;
  }
  /// Whether the reply to this request said "Connection: close".
  bool ReplyCloses() const { return closes_; }
  /// Whether this request's head ran over its time or size: the library
  /// answers what it got, and the connection must end.
  bool HeadCut() const { return head_cut_; }
  /// The bytes read but not yet used (the start of a next request).
  std::string TakeBuffered() {
    std::string rest = buf_.substr(pos_);
    buf_.clear();
    pos_ = 0;
    return rest;
  }

  bool is_readable() const override {
    return HasBuffered() || PollUntil(sock_, POLLIN, ReadDeadline(), listener_);
  }
  bool is_writable() const override {
    return PollUntil(sock_, POLLOUT, Clock::now() + write_time_, listener_);
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!HasBuffered() && !Fill()) {
      if (!head_.done() && Clock::now() >= head_deadline_) head_cut_ = true;
      return -1;
    }
    if (!HasBuffered()) return 0;  // the peer closed
    size_t n = std::min(size, buf_.size() - pos_);
    if (!head_.done()) {
      // Only the head's bytes count against its limits.
      n = head_.Feed(buf_.data() + pos_, n);
      head_bytes_ += n;
      if (!head_.done() && head_bytes_ > limits_.head_bytes) {
        head_cut_ = true;
        return -1;
      }
    }
    std::memcpy(ptr, buf_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    WatchReply(ptr, size);
    size_t sent = 0;
    while (sent < size) {
      const ssize_t n = send(sock_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          PollUntil(sock_, POLLOUT, Clock::now() + write_time_, listener_)) {
        continue;
      }
      return -1;
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (std::optional<vorn::SocketName> name = vorn::PeerName(sock_)) {
      ip = name->ip;
      port = name->port;
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (std::optional<vorn::SocketName> name = vorn::LocalName(sock_)) {
      ip = name->ip;
      port = name->port;
    }
  }
  socket_t socket() const override { return sock_; }

 private:
  bool HasBuffered() const { return pos_ < buf_.size(); }

  Clock::time_point ReadDeadline() const {
    const Clock::time_point by_read = Clock::now() + read_time_;
    return head_.done() ? by_read : std::min(by_read, head_deadline_);
  }

  // Refills the buffer; false on a time-out or an error, true with nothing
  // buffered when the peer closed.
  bool Fill() {
    buf_.resize(kReadBytes);
    pos_ = 0;
    for (;;) {
      const ssize_t n = recv(sock_, buf_.data(), buf_.size(), 0);
      if (n >= 0) {
        buf_.resize(static_cast<size_t>(n));
        return true;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
          !PollUntil(sock_, POLLIN, ReadDeadline(), listener_)) {
        buf_.clear();
        return false;
      }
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
        if (reply_head_.rfind("HTTP/1.1 1", 0) == 0) {
          reply_head_.clear();  // an interim reply; the final one follows
          continue;
        }
        std::string lower = reply_head_;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        closes_ = lower.find("\r\nconnection: close\r\n") != std::string::npos;
        reply_head_done_ = true;
      } else if (reply_head_.size() > 64 * 1024) {
        reply_head_done_ = true;
      }
    }
  }

  const socket_t sock_;
  const std::chrono::seconds read_time_;
  const std::chrono::seconds write_time_;
  const ConnectionLimits& limits_;
  const std::atomic<socket_t>& listener_;
  std::string buf_;
  size_t pos_ = 0;
  HeadEnd head_;
  size_t head_bytes_ = 0;
  Clock::time_point head_deadline_;
  bool head_cut_ = false;
  std::string reply_head_;
  bool reply_head_done_ = false;
  bool closes_ = false;
};

constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n\r\n"
    "{\"error\":\"too many connections\"}";

void CloseSocket(socket_t sock) {
  shutdown(sock, SHUT_RDWR);
  close(sock);
}

}  // namespace

// One group of workers and the connections they serve. Every connection
// of the group is either parked (in its epoll set, owned by `parked_`) or
// held by exactly one of its workers; whoever takes it out of `parked_`
// owns it. The epoll set also holds a timer, whose tick one worker at a
// time answers by checking the parked connections' deadlines, and a stop
// event that every worker sees.
class GuardedServer::Group {
 public:
  /// `open` counts the connections of every group; the group takes one off
  /// for each it closes.
  Group(GuardedServer& server, size_t workers, std::atomic<size_t>& open)
      : server_(server), open_(open) {
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    itimerspec tick{};
    tick.it_interval.tv_nsec = kSweep.count() * 1000000;
    tick.it_value = tick.it_interval;
    timerfd_settime(timer_, 0, &tick, nullptr);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kTimerId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, timer_, &ev);
    // Level-triggered and never read: once set, every worker sees it.
    ev.events = EPOLLIN;
    ev.data.u64 = kStopId;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
    for (size_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this] { Work(); });
    }
  }

  ~Group() {
    if (!workers_.empty()) Stop();
    close(epoll_);
    close(timer_);
    close(stop_);
  }
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  /// Connections of the group, parked or being served.
  size_t Size() const { return size_; }

  /// A connection just accepted, already counted in `open`: parked until
  /// its first request comes.
  void Add(socket_t sock) {
    const int flags = fcntl(sock, F_GETFL);
    fcntl(sock, F_SETFL, flags | O_NONBLOCK);
    auto conn = std::make_unique<Conn>();
    conn->fd = sock;
    conn->deadline = IdleDeadline();
    ++size_;
    Park(std::move(conn), EPOLL_CTL_ADD);
  }

  /// The workers finish the requests they run, then every connection is
  /// closed.
  void Stop() {
    const uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    for (std::thread& t : workers_) t.join();
    workers_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, conn] : parked_) CloseSocket(conn->fd);
    parked_.clear();
  }

 private:
  static constexpr uint64_t kTimerId = 0;
  static constexpr uint64_t kStopId = 1;

  struct Conn {
    socket_t fd = INVALID_SOCKET;
    uint64_t id = 0;
    // Bytes read and not yet handed to the library: the start of the next
    // request.
    std::string pending;
    HeadEnd head;  // over `pending`
    bool head_started = false;
    // While parked: when it is closed (waiting for a request) or its head
    // is cut off (a head under way).
    Clock::time_point deadline;
    size_t served = 0;
  };

  Clock::time_point IdleDeadline() const {
    return Clock::now() + std::chrono::seconds(server_.keep_alive_timeout_sec_);
  }

  // Waits for the connection's next bytes in the epoll set.
  void Park(std::unique_ptr<Conn> conn, int op) {
    std::unique_lock<std::mutex> lock(mu_);
    if (conn->id == 0) conn->id = next_id_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = conn->id;
    // Armed under the lock, which a sweep needs before it may close the
    // socket: the descriptor cannot be another connection's by then.
    if (epoll_ctl(epoll_, op, conn->fd, &ev) != 0) {
      lock.unlock();
      Close(std::move(conn));
      return;
    }
    // A worker woken for it before it is in `parked_` waits for the lock.
    parked_[conn->id] = std::move(conn);
  }

  std::unique_ptr<Conn> Take(uint64_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = parked_.find(id);
    if (it == parked_.end()) return nullptr;
    std::unique_ptr<Conn> conn = std::move(it->second);
    parked_.erase(it);
    return conn;
  }

  void Close(std::unique_ptr<Conn> conn) {
    CloseSocket(conn->fd);
    --size_;
    --open_;
  }

  void Work() {
    for (;;) {
      epoll_event ev{};
      const int n = epoll_wait(epoll_, &ev, 1, -1);
      if (n <= 0) {
        if (n < 0 && errno != EINTR) return;
        continue;
      }
      if (ev.data.u64 == kStopId) return;
      if (ev.data.u64 == kTimerId) {
        uint64_t ticks = 0;
        (void)!::read(timer_, &ticks, sizeof ticks);
        Sweep();
        epoll_event again{};
        again.events = EPOLLIN | EPOLLONESHOT;
        again.data.u64 = kTimerId;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, timer_, &again);
        continue;
      }
      // Gone already when the sweep took it first.
      if (std::unique_ptr<Conn> conn = Take(ev.data.u64)) {
        Readable(std::move(conn));
      }
    }
  }

  // Connections whose time is up: an idle one is closed, a head under way
  // is cut off (the library answers what it got, as a head that stopped).
  void Sweep() {
    const Clock::time_point now = Clock::now();
    std::vector<std::unique_ptr<Conn>> due;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = parked_.begin(); it != parked_.end();) {
        if (it->second->deadline <= now) {
          due.push_back(std::move(it->second));
          it = parked_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (std::unique_ptr<Conn>& conn : due) {
      if (conn->head_started) {
        Run(std::move(conn));
      } else {
        Close(std::move(conn));
      }
    }
  }

  // Takes what has arrived without waiting; runs the request once its head
  // is whole (or too long for the limit), else parks the connection again.
  void Readable(std::unique_ptr<Conn> conn) {
    const size_t limit = server_.limits_.head_bytes;
    bool closed = false;
    while (!conn->head.done() && conn->pending.size() <= limit) {
      char buf[kReadBytes];
      const ssize_t n = recv(conn->fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        closed = true;
        break;
      }
      const size_t got = static_cast<size_t>(n);
      if (!conn->head_started) {
        conn->head_started = true;
        conn->deadline = Clock::now() + server_.limits_.head_time;
      }
      conn->head.Feed(buf, got);
      conn->pending.append(buf, got);
      if (got < sizeof buf) break;  // most likely all there is for now
    }
    if (conn->head.done() || conn->pending.size() > limit) {
      Run(std::move(conn));
    } else if (closed || server_.svr_sock_ == INVALID_SOCKET) {
      Close(std::move(conn));
    } else {
      Park(std::move(conn), EPOLL_CTL_MOD);
    }
  }

  // Runs the requests whose heads are in, on this worker, then parks the
  // connection for its next one or closes it.
  void Run(std::unique_ptr<Conn> conn) {
    GuardedServer& s = server_;
    Clock::time_point head_deadline = conn->deadline;
    for (;;) {
      GuardedStream stream(conn->fd, std::chrono::seconds(s.read_timeout_sec_),
                           std::chrono::seconds(s.write_timeout_sec_),
                           s.limits_, s.svr_sock_, std::move(conn->pending));
      stream.StartRequest(head_deadline);
      const bool last = ++conn->served >= s.keep_alive_max_count_;
      bool closed = false;
      const bool ok = s.process_request(stream, last, closed, nullptr);
      if (!ok || closed || last || stream.ReplyCloses() || stream.HeadCut() ||
          s.svr_sock_ == INVALID_SOCKET) {
        Close(std::move(conn));
        return;
      }
      conn->pending = stream.TakeBuffered();
      conn->head = HeadEnd();
      conn->head.Feed(conn->pending.data(), conn->pending.size());
      conn->head_started = !conn->pending.empty();
      head_deadline = Clock::now() + s.limits_.head_time;
      // A client that sent its next request before reading the reply has
      // it served now: no new bytes might come to wake a worker for it.
      if (!conn->head.done()) break;
    }
    conn->deadline = conn->head_started ? head_deadline : IdleDeadline();
    Park(std::move(conn), EPOLL_CTL_MOD);
  }

  GuardedServer& server_;
  std::atomic<size_t>& open_;
  std::atomic<size_t> size_{0};
  int epoll_ = -1;
  int timer_ = -1;
  int stop_ = -1;
  std::mutex mu_;  // guards parked_ and next_id_
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> parked_;
  uint64_t next_id_ = kStopId + 1;
  std::vector<std::thread> workers_;
};

// The connections of one running accept loop: the groups of workers, and
// the count of connections that decides whether one more is taken.
class GuardedServer::Reactor : public httplib::TaskQueue {
 public:
  explicit Reactor(GuardedServer& server) : server_(server) {
    const size_t workers = std::max<size_t>(server.limits_.workers, 1);
    const size_t groups = (workers + kGroupWorkers - 1) / kGroupWorkers;
    for (size_t i = 0; i < groups; ++i) {
      // The workers spread evenly: 20 in three groups are 7, 7 and 6.
      const size_t share = workers / groups + (i < workers % groups ? 1 : 0);
      groups_.push_back(std::make_unique<Group>(server, share, open_));
    }
  }
  ~Reactor() override = default;
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The accept loop's task is process_and_close_socket, which only hands
  // the connection to Admit: it runs at once, on the accepting thread.
  void enqueue(std::function<void()> fn) override { fn(); }

  // The accept loop ended (the server stops).
  void shutdown() override {
    for (auto& group : groups_) group->Stop();
    server_.reactor_ = nullptr;
  }

  // A connection just accepted: given to the group that holds the fewest,
  // or turned away when the server holds all it may.
  void Admit(socket_t sock) {
    const ConnectionLimits& limits = server_.limits_;
    if (open_.fetch_add(1) >= limits.workers + limits.queue) {
      --open_;
      // Best effort and without waiting: the accepting thread is wanted.
      (void)!send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      CloseSocket(sock);
      return;
    }
    Group* least = groups_.front().get();
    for (auto& group : groups_) {
      if (group->Size() < least->Size()) least = group.get();
    }
    least->Add(sock);
  }

 private:
  // Workers that share one epoll set: more of them would mostly wait for
  // its lock.
  static constexpr size_t kGroupWorkers = 8;

  GuardedServer& server_;
  std::atomic<size_t> open_{0};  // connections of all groups
  std::vector<std::unique_ptr<Group>> groups_;
};

GuardedServer::GuardedServer(ConnectionLimits limits) : limits_(limits) {
  set_keep_alive_max_count(limits_.requests_per_connection);
  new_task_queue = [this] {
    reactor_ = new Reactor(*this);
    return reactor_;
  };
}

GuardedServer::~GuardedServer() = default;

int GuardedServer::Bind(const std::string& host, int port) {
  const int bound = port == 0 ? bind_to_any_port(host)
                              : (bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return -1;
  // The library listens with the backlog it was built with (5 in Debian's
  // shared build), which a full queue of connecting clients outgrows: each
  // one turned away waits a second for its next try. Listening again on the
  // bound socket sets ours.
  if (::listen(svr_sock_, limits_.backlog) != 0) return -1;
  return bound;
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  if (reactor_ == nullptr) {
    CloseSocket(sock);
    return false;
  }
  reactor_->Admit(sock);
  return true;
}

}  // namespace vorn::local
