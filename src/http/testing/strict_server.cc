#include "http/testing/strict_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "base/socket_name.h"

namespace vorn::http::testing {

std::string Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib compares header names case-free
  return it == headers.end() ? std::string() : it->second;
}

std::string Recorded::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

namespace {

// One connection as the library reads it: every byte the library takes is
// kept, so that each request's bytes can be told apart from the next
// one's. Waits end early when the server stops (`wake` becomes readable).
class RecordingStream : public httplib::Stream {
 public:
  RecordingStream(int fd, int wake, int read_ms, int write_ms)
      : fd_(fd), wake_(wake), read_ms_(read_ms), write_ms_(write_ms) {}

  bool is_readable() const override {
    return pos_ < buf_.size() || Wait(POLLIN, read_ms_);
  }
  bool is_writable() const override { return Wait(POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == buf_.size()) {
      ssize_t n = Fill(read_ms_);
      if (n <= 0) return n;
    }
    const size_t n = std::min(size, buf_.size() - pos_);
    std::memcpy(ptr, buf_.data() + pos_, n);
    taken_.append(ptr, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN && Wait(POLLOUT, write_ms_)) {
        continue;
      } else {
        return -1;
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (std::optional<vorn::SocketName> name = vorn::PeerName(fd_)) {
      ip = name->ip;
      port = name->port;
    }
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (std::optional<vorn::SocketName> name = vorn::LocalName(fd_)) {
      ip = name->ip;
      port = name->port;
    }
  }
  socket_t socket() const override { return fd_; }

  /// Waits up to `ms` for the next request's first bytes; false when the
  /// peer closed, the wait ran out or the server stops.
  bool WaitForRequest(int ms) { return pos_ < buf_.size() || Fill(ms) > 0; }

  /// The bytes the library took since the last call.
  std::string TakeTaken() { return std::exchange(taken_, std::string()); }

  /// Everything the peer still sends until it closes (or the server
  /// stops), starting with what was read but not taken.
  std::string Rest() {
    std::string rest = buf_.substr(pos_);
    pos_ = buf_.size();
    while (Fill(-1) > 0) {
      rest += buf_;
      pos_ = buf_.size();
    }
    return rest;
  }

  /// The index in the server's record of the last request served here.
  int last_request = -1;

 private:
  // True when `events` are possible on the socket within `ms` (-1: no
  // limit), false on a time-out, or when the server stops and the socket
  // has nothing more at once: what the peer sent before the stop is still
  // read.
  bool Wait(short events, int ms) const {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {fd_, events, 0}};
    for (;;) {
      int n = ::poll(fds, 2, ms);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && fds[1].revents != 0;
    }
  }

  // Replaces the buffer with the next bytes; their count, 0 when the peer
  // closed, -1 on a time-out, an error or the server's stop.
  ssize_t Fill(int ms) {
    buf_.clear();
    pos_ = 0;
    if (!Wait(POLLIN, ms)) return -1;
    char chunk[65536];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) buf_.assign(chunk, static_cast<size_t>(n));
    return n;
  }

  const int fd_;
  const int wake_;
  const int read_ms_;
  const int write_ms_;
  std::string buf_;
  size_t pos_ = 0;
  std::string taken_;
};

// The stream of the connection this thread serves: the library runs a
// request's handler on the thread that reads the request.
thread_local RecordingStream* tls_stream = nullptr;

}  // namespace

// The library's server with the connection loop of its own, so that each
// connection is read through a RecordingStream.
class StrictServer::Wire : public httplib::Server {
 public:
  explicit Wire(size_t keep_alive_max_count)
      : keep_alive_max_count_(keep_alive_max_count) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) {
      throw std::runtime_error("strict server: no pipe");
    }
  }
  ~Wire() override {
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  /// Ends every wait of the connections being served, for the stop.
  void Wake() { (void)!::write(wake_[1], "x", 1); }

  /// Called back with each connection's last request and the bytes that
  /// came after it.
  std::function<void(int request, const std::string& rest)> on_rest;

 private:
  bool process_and_close_socket(socket_t sock) override {
    RecordingStream stream(
        sock, wake_[0],
        static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
        static_cast<int>(write_timeout_sec_ * 1000 +
                         write_timeout_usec_ / 1000));
    tls_stream = &stream;
    const int idle_ms = static_cast<int>(keep_alive_timeout_sec_ * 1000);
    bool ok = true;
    for (size_t served = 0; ok && stream.WaitForRequest(idle_ms);) {
      const bool last = ++served >= keep_alive_max_count_;
      bool closed = false;
      ok = process_request(stream, last, closed, nullptr) && !closed && !last;
    }
    // The reply went out with "Connection: close", or the connection is
    // done for another reason: whatever the client still sends belongs to
    // the request before.
    if (stream.last_request >= 0 && on_rest) {
      ::shutdown(sock, SHUT_WR);
      on_rest(stream.last_request, stream.Rest());
    }
    tls_stream = nullptr;
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  const size_t keep_alive_max_count_;
  int wake_[2] = {-1, -1};
};

Handler Answer(int status, std::string content_type, std::string body,
               httplib::Headers headers, bool chunked) {
  return [=](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.headers.emplace(k, v);
    if (chunked) {
      res.set_chunked_content_provider(content_type,
                                       [body](size_t, httplib::DataSink& sink) {
                                         if (!body.empty())
                                           sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    } else if (body.empty()) {
      res.set_header("Content-Type", content_type);
      res.set_header("Content-Length", "0");
    } else {
      res.set_content(body, content_type);
    }
  };
}

StrictServer::StrictServer(Options options)
    : server_(std::make_unique<Wire>(options.keep_alive_max_count)) {
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Dispatch(req, res);
  };
  server_->Get(".*", dispatch);
  server_->Post(".*", dispatch);
  server_->Put(".*", dispatch);
  server_->Patch(".*", dispatch);
  server_->Delete(".*", dispatch);
  server_->Options(".*", dispatch);
  server_->on_rest = [this](int request, const std::string& rest) {
    std::lock_guard<std::mutex> lock(mu_);
    requests_[static_cast<size_t>(request)].extra += rest;
  };
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("strict server: cannot bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

StrictServer::~StrictServer() {
  Stop();
  CheckConversation();
}

void StrictServer::Stop() {
  if (!thread_.joinable()) return;
  // stop() only reaches a server whose accept loop has started.
  while (!server_->is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->Wake();
  server_->stop();
  thread_.join();
}

std::vector<Recorded> StrictServer::Finish() {
  Stop();
  return Requests();
}

void StrictServer::CheckConversation() const {
  if (!allow_unexpected_) {
    for (const Recorded& r : Unexpected()) {
      ADD_FAILURE() << "strict server: unexpected request " << r.method << " "
                    << r.path << (r.query.empty() ? "" : "?") << r.query;
    }
  }
  // A test stopped by a fatal failure leaves the rest of its script unused;
  // saying so again would only bury the failure that matters.
  if (!allow_unused_ && !::testing::Test::HasFatalFailure()) {
    for (const std::string& reply : Unused()) {
      ADD_FAILURE() << "strict server: scripted reply never used: " << reply;
    }
  }
}

void StrictServer::Handle(const std::string& method, const std::string& path,
                          Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  auto key = std::make_pair(method, path);
  // A reply replaced before any request reached it was scripted for
  // nothing; the new one has to be reached on its own.
  auto hit = hits_.find(key);
  if (hit != hits_.end() && hit->second == 0) {
    replaced_unused_.push_back(method + " " + path + " (replaced)");
  }
  handlers_[key] = std::move(handler);
  hits_[key] = 0;
}

void StrictServer::Reply(const std::string& method, const std::string& path,
                         int status, const std::string& body,
                         const std::string& content_type) {
  Handle(method, path,
         [status, body, content_type](const httplib::Request&,
                                      httplib::Response& res) {
           res.status = status;
           res.set_content(body, content_type.c_str());
         });
}

void StrictServer::Dispatch(const httplib::Request& req,
                            httplib::Response& res) {
  Recorded rec;
  rec.method = req.method;
  rec.target = req.target;
  rec.remote_port = req.remote_port;
  size_t q = req.target.find('?');
  rec.path = req.target.substr(0, q);
  if (q != std::string::npos) rec.query = req.target.substr(q + 1);
  rec.headers = req.headers;
  rec.body = req.body;
  if (tls_stream != nullptr) {
    const std::string raw = tls_stream->TakeTaken();
    const size_t end = raw.find("\r\n\r\n");
    rec.head = raw.substr(0, end == std::string::npos ? raw.size() : end + 2);
    if (req.is_multipart_form_data() && end != std::string::npos) {
      rec.body = raw.substr(end + 4);
    }
  }
  for (const auto& [k, v] : req.params) rec.params.emplace(k, v);

  Handler handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (tls_stream != nullptr) {
      tls_stream->last_request = static_cast<int>(requests_.size());
    }
    requests_.push_back(rec);
    auto it = handlers_.find({rec.method, rec.path});
    if (it == handlers_.end()) {
      unexpected_.push_back(rec);
    } else {
      handler = it->second;
      ++hits_[it->first];
    }
  }
  if (!handler) {
    res.status = 599;
    res.set_content("unexpected request", "text/plain");
    return;
  }
  handler(req, res);
}

std::string StrictServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<Recorded> StrictServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::vector<Recorded> StrictServer::Unexpected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return unexpected_;
}

std::vector<std::string> StrictServer::Unused() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out = replaced_unused_;
  for (const auto& [key, n] : hits_) {
    if (n == 0) out.push_back(key.first + " " + key.second);
  }
  return out;
}

}  // namespace vorn::http::testing
