#include "local/net/server.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <unordered_map>
#include <vector>

// Asio's headers use std::exchange without including <utility> (GCC 12,
// C++20), so it comes first; sorting would put it after them.
// clang-format off
#include <utility>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
// clang-format on

#include "local/net/deadline.h"
#include "local/net/request_reader.h"
#include "local/net/taken_connection.h"

namespace vorn::local {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;

// Bytes taken from a connection in one read: a head's, a whole body's,
// and a streamed body's (large, so that a fast upload costs few calls).
constexpr size_t kHeadRead = 16 * 1024;
constexpr size_t kBodyRead = 64 * 1024;
constexpr size_t kStreamRead = 1024 * 1024;
// After a reply that ends the connection with a body unread, what the
// client still sends is read and dropped for a while, so that closing
// does not reset the connection before the client has read the reply.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

constexpr char kBusy[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: application/json\r\n"
    "Content-Length: 32\r\n"
    "Connection: close\r\n\r\n"
    "{\"error\":\"too many connections\"}";

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 421:
      return "Misdirected Request";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// The handlers' threads: tasks in the order given.
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ~WorkerPool() { Stop(); }

  void Run(std::function<void()> task) {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopped_) return;
      tasks_.push_back(std::move(task));
      queued_.store(tasks_.size(), std::memory_order_release);
      // A worker on its short watch takes one task without being woken;
      // any more wake the others.
      wake =
          spinning_.load(std::memory_order_acquire) == 0 || tasks_.size() > 1;
    }
    if (wake) ready_.notify_one();
  }

  /// The tasks under way finish; those not begun are dropped.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopped_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    std::lock_guard<std::mutex> lock(mu_);
    tasks_.clear();
  }

 private:
  void Work() {
    for (;;) {
      Watch();
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ready_.wait(lock, [this] { return stopped_ || !tasks_.empty(); });
        if (stopped_) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        queued_.store(tasks_.size(), std::memory_order_release);
      }
      task();
    }
  }

  // Under load a task comes every few microseconds, and waking a sleeping
  // thread for each costs more than the task: one worker at a time watches
  // the queue for a moment before it sleeps.
  void Watch() {
    if (queued_.load(std::memory_order_acquire) > 0) return;
    size_t none = 0;
    if (!spinning_.compare_exchange_strong(none, 1)) return;
    for (int i = 0; i < kWatchRounds; ++i) {
      if (queued_.load(std::memory_order_acquire) > 0) break;
      std::this_thread::yield();
    }
    spinning_.store(0, std::memory_order_release);
  }

  static constexpr int kWatchRounds = 200;

  std::mutex mu_;  // guards tasks_ and stopped_
  std::condition_variable ready_;
  // Mirrors tasks_.size() for Watch, which takes no lock.
  std::atomic<size_t> queued_{0};
  std::atomic<size_t> spinning_{0};
  std::deque<std::function<void()>> tasks_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

struct Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  StreamHandler stream;
  LaterHandler later;
};

// An answer of the server itself (never a handler's): JSON, closing.
Reply OwnRefusal(int status, std::string_view text) {
  Reply reply;
  ReplyError(reply, status, text);
  return reply;
}

}  // namespace

struct LaterReply::State {
  explicit State(std::function<void(Reply)> deliver_to)
      : deliver(std::move(deliver_to)) {}
  ~State() {
    if (!sent.exchange(true)) deliver(OwnRefusal(500, "internal error"));
  }
  // Left empty once called: a copy kept after the reply went out no longer
  // holds the connection.
  std::function<void(Reply)> deliver;
  std::atomic<bool> sent{false};
};

LaterReply::LaterReply(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

void LaterReply::Send(Reply reply) const {
  if (state_->sent.exchange(true)) return;
  std::function<void(Reply)> deliver = std::move(state_->deliver);
  state_->deliver = nullptr;
  deliver(std::move(reply));
}

class Server::Impl {
 public:
  explicit Impl(ServerLimits l)
      : limits(l),
        contexts(Contexts(l.io_threads)),
        acceptor(*contexts[0]),
        pool(l.workers) {
    for (auto& c : contexts) works.push_back(asio::make_work_guard(*c));
  }

  // One I/O context per I/O thread, each serving the connections given to
  // it: nothing of a connection is ever shared between threads, and no
  // thread waits for another's lock on a shared queue.
  static std::vector<std::unique_ptr<asio::io_context>> Contexts(size_t n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < std::max<size_t>(n, 1); ++i) {
      out.push_back(std::make_unique<asio::io_context>(1));
    }
    return out;
  }
  asio::io_context& NextContext() {
    return *contexts[next_context++ % contexts.size()];
  }

  class Connection;

  void Accept();
  // The route for `method` and `path`, its captures in `matches`; null
  // when there is none.
  const Route* Find(const std::string& method, const std::string& path,
                    std::vector<Match>& matches) const;

  void Added(Connection* c, const std::shared_ptr<Connection>& shared) {
    std::lock_guard<std::mutex> lock(mu);
    open[c] = shared;
  }
  void Removed(Connection* c) {
    std::lock_guard<std::mutex> lock(mu);
    open.erase(c);
    changed.notify_all();
  }

  const ServerLimits limits;
  // Declared before the I/O context: connections that its queued handlers
  // still hold leave this table as the context is destroyed.
  std::mutex mu;  // guards open
  std::condition_variable changed;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> open;
  // Connections handed to the taker and not yet ended: they count towards
  // the limit as the server's own do.
  std::atomic<size_t> taken{0};
  std::vector<Route> routes;
  HeadCheck head_check;
  ConnectionTaker taker;
  Handler after;
  uint64_t max_body = uint64_t{1} << 20;
  // Whether any route takes its body as it comes.
  bool streams = false;
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
  size_t next_context = 0;  // the accepting thread's alone
  tcp::acceptor acceptor;
  // After the context: its tasks hold connections, whose sockets need it.
  WorkerPool pool;
  std::vector<std::thread> io;
};

// One client connection. Everything it does runs on its I/O thread; a worker
// that ran a handler hands the result back there.
class Server::Impl::Connection
    : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Impl& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        deadline_(socket_.get_executor()) {
    error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_addr_ = peer.address().to_string();
      peer_port_ = peer.port();
    }
  }
  ~Connection() { server_.Removed(this); }

  void Start() {
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->NextRequest(); });
  }

  // The server stops: a connection that waits for a request (or lingers
  // after its last reply) ends now, one whose request is under way after
  // its reply.
  void Stop() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->phase_ == Phase::kWaiting || self->phase_ == Phase::kHead ||
          self->phase_ == Phase::kDone) {
        self->Close();
      }
    });
  }
  void Kill() {
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->Close(); });
  }

 private:
  friend class vorn::local::Deadline;  // calls TimedOut
  enum class Phase { kWaiting, kHead, kBody, kWorking, kWriting, kDone };

  void NextRequest() {
    if (closing_ || served_ >= server_.limits.requests_per_connection) {
      Close();
      return;
    }
    reader_ = std::make_unique<RequestReader>(server_.limits.head_bytes,
                                              server_.max_body);
    body_.clear();
    stream_.reset();
    route_ = nullptr;
    reply_ = Reply();
    head_req_ = Request();
    phase_ = Phase::kWaiting;
    std::string carried = std::move(carry_);
    carry_.clear();
    if (!carried.empty()) {
      Consume(carried);
    } else {
      Read(kHeadRead);
    }
  }

  void Arm(std::chrono::milliseconds span) {
    deadline_.Arm(span, shared_from_this());
  }
  void Arm(SteadyClock::time_point at) {
    deadline_.Arm(at, shared_from_this());
  }
  void Disarm() { deadline_.Disarm(); }

  void TimedOut() {
    if (phase_ == Phase::kHead) {
      // What came of the head is all there is: answered as a head that
      // does not parse. The read under way is called off first.
      read_called_off_ = true;
      error_code ec;
      socket_.cancel(ec);
      Refuse(400, "bad request");
      return;
    }
    if (phase_ != Phase::kWorking) Close();
  }

  void Read(size_t bytes) {
    if (phase_ == Phase::kHead) {
      Arm(head_deadline_);
    } else {
      Arm(server_.limits.idle_time);
    }
    if (buf_.size() != bytes) {
      buf_.resize(bytes);
      buf_.shrink_to_fit();
    }
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(buf_),
        [self = shared_from_this()](const error_code& ec, size_t n) {
          self->reading_ = false;
          if (self->read_called_off_) {
            self->read_called_off_ = false;
            return;
          }
          self->Disarm();
          if (ec || self->phase_ == Phase::kDone) {
            self->Close();
            return;
          }
          self->Consume(std::string_view(self->buf_.data(), n));
        });
  }

  // Takes bytes read (or carried from the last request) as far as the
  // request they belong to allows.
  void Consume(std::string_view data) {
    if (phase_ == Phase::kWaiting || phase_ == Phase::kHead) {
      if (phase_ == Phase::kWaiting && !data.empty()) {
        phase_ = Phase::kHead;
        head_deadline_ = SteadyClock::now() + server_.limits.head_time;
      }
      const size_t used = reader_->Feed(data, nullptr);
      if (reader_->fault() != ReadFault::kNone) {
        RefuseFault(reader_->fault());
      } else if (reader_->head_done()) {
        OnHead(std::string(data.substr(used)));
      } else {
        Read(kHeadRead);
      }
      return;
    }
    if (phase_ != Phase::kBody) return;
    std::string piece;
    std::string* into = stream_ ? &piece : &body_;
    const size_t used = reader_->Feed(data, into);
    if (reader_->fault() != ReadFault::kNone) {
      RefuseFault(reader_->fault());
      return;
    }
    if (reader_->done()) carry_ = std::string(data.substr(used));
    if (stream_) {
      if (!piece.empty()) Offer(std::move(piece));
      StreamOn();
      return;
    }
    if (reader_->done()) {
      RunHandler();
    } else {
      Read(kBodyRead);
    }
  }

  void RefuseFault(ReadFault fault) {
    switch (fault) {
      case ReadFault::kHeadTooLarge:
        Refuse(431, "request header fields too large");
        return;
      case ReadFault::kBodyTooLarge:
        Refuse(413, "request entity too large");
        return;
      default:
        Refuse(400, "bad request");
        return;
    }
  }

  // A refusal of the server's own; the connection ends after it.
  void Refuse(int status, std::string_view text) {
    reply_ = OwnRefusal(status, text);
    closing_ = true;
    Write();
  }

  void OnHead(std::string rest) {
    const RequestHead& head = reader_->head();
    size_t hosts = 0;
    std::string host;
    for (const Header& h : head.headers) {
      if (SameHeaderName(h.name, "Host")) {
        ++hosts;
        host = h.value;
      }
    }
    if (hosts != 1) {
      Refuse(400, "bad request");
      return;
    }
    if (!LoopbackHost(host, server_.limits.app_hosts)) {
      Refuse(421, "this server answers to 127.0.0.1 only");
      return;
    }
    carry_ = std::move(rest);
    head_keep_alive_ = head.keep_alive;
    has_body_ = head.chunked || head.content_length.value_or(0) > 0;
    whole_ = false;
    routed_ = false;
    if (server_.streams) {
      // A route that takes its body as it comes must be known before any
      // of the body is taken.
      RouteHead();
    } else if (!head.expects_continue) {
      // What came of the body with the head is taken now: a request that
      // came whole goes to a worker once, for its checks and its handler.
      std::string carried = std::move(carry_);
      carry_.clear();
      const size_t used = reader_->Feed(carried, &body_);
      if (reader_->fault() != ReadFault::kNone) {
        RefuseFault(reader_->fault());
        return;
      }
      whole_ = reader_->done();
      if (whole_) carry_ = carried.substr(used);
    }
    phase_ = Phase::kWorking;
    server_.pool.Run([self = shared_from_this()] { self->CheckHead(); });
  }

  // The request of the head and its route; matching the path is the
  // worker's where it can be, as every other piece of work on a request.
  void RouteHead() {
    head_req_ = MakeRequest(reader_->head(), std::string());
    head_req_.remote_addr = peer_addr_;
    head_req_.remote_port = peer_port_;
    const std::string& method = head_req_.method;
    route_ = server_.Find(method == "HEAD" ? "GET" : method, head_req_.path,
                          head_req_.matches);
    routed_ = true;
  }

  // On a worker: the head's checks, then for a streaming route its start.
  void CheckHead() {
    Reply& reply = reply_;
    bool refused = false;
    const bool has_body = has_body_;
    const uint64_t length = reader_->head().content_length.value_or(0);
    try {
      if (!routed_) RouteHead();
      if (server_.head_check) refused = server_.head_check(head_req_, reply);
      if (!refused && length > server_.max_body) {
        ReplyError(reply, 413, "request entity too large");
        refused = true;
      }
      if (!refused && route_ == nullptr) {
        ReplyError(reply, 404, "not found");
        // A body not read yet never will be.
        refused = has_body && !whole_;
        if (!refused) {
          Finished();
          return;
        }
      }
      if (!refused && route_->stream) {
        stream_ = route_->stream(head_req_, reply);
        refused = stream_ == nullptr;
      }
    } catch (...) {
      reply = OwnRefusal(500, "internal error");
      refused = true;
    }
    if (!refused && whole_) {
      RunHandlerHere();
      return;
    }
    if (refused) {
      RunAfter();
      // The body was left unread: nothing more can be read after it.
      asio::post(socket_.get_executor(), [self = shared_from_this()] {
        self->closing_ = true;
        self->Write();
      });
      return;
    }
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->ReadBody(); });
  }

  void ReadBody() {
    phase_ = Phase::kBody;
    if (reader_->head().expects_continue && !reader_->done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      Arm(server_.limits.idle_time);
      asio::async_write(
          socket_, asio::buffer(kContinue),
          [self = shared_from_this()](const error_code& ec, size_t) {
            self->Disarm();
            if (ec) {
              self->Close();
              return;
            }
            self->BodyFromCarry();
          });
      return;
    }
    BodyFromCarry();
  }

  void BodyFromCarry() {
    std::string carried = std::move(carry_);
    carry_.clear();
    if (!carried.empty() || reader_->done()) {
      Consume(carried);
    } else {
      Read(stream_ ? kStreamRead : kBodyRead);
    }
  }

  // A streamed body is read while a worker takes the piece before: one
  // piece with the worker, at most one waiting, one being read.
  void Offer(std::string piece) {
    if (taking_) {
      waiting_ = std::move(piece);
      return;
    }
    taking_ = true;
    server_.pool.Run([self = shared_from_this(), piece = std::move(piece)] {
      bool more = false;
      try {
        more = self->stream_->Take(piece, self->reply_);
      } catch (...) {
        self->reply_ = OwnRefusal(500, "internal error");
      }
      asio::post(self->socket_.get_executor(),
                 [self, more] { self->PieceTaken(more); });
    });
  }

  void PieceTaken(bool more) {
    taking_ = false;
    if (!more) {
      // The rest of the body is not wanted: the read under way is called
      // off, and the reply ends the connection.
      if (reading_) {
        read_called_off_ = true;
        error_code ec;
        socket_.cancel(ec);
      }
      closing_ = true;
      Write();
      return;
    }
    if (!waiting_.empty()) {
      std::string next = std::move(waiting_);
      waiting_.clear();
      Offer(std::move(next));
    }
    if (!reading_) StreamOn();
  }

  // The next step of a streamed body: read on, wait for the worker, or
  // finish once the body is in and taken.
  void StreamOn() {
    if (taking_ && !waiting_.empty()) return;
    if (!reader_->done()) {
      Read(kStreamRead);
    } else if (!taking_) {
      FinishStream();
    }
  }

  void FinishStream() {
    phase_ = Phase::kWorking;
    server_.pool.Run([self = shared_from_this()] {
      try {
        self->stream_->Finish(self->reply_);
      } catch (...) {
        self->reply_ = OwnRefusal(500, "internal error");
      }
      self->stream_.reset();
      self->Finished();
    });
  }

  void RunHandler() {
    phase_ = Phase::kWorking;
    server_.pool.Run([self = shared_from_this()] { self->RunHandlerHere(); });
  }

  // On a worker: the handler of a request whose body is in.
  void RunHandlerHere() {
    AddBody(head_req_, std::move(body_));
    body_.clear();
    if (route_->later) {
      RunLaterHandler();
      return;
    }
    try {
      route_->handler(head_req_, reply_);
    } catch (...) {
      reply_ = OwnRefusal(500, "internal error");
    }
    Finished();
  }

  // The worker is let go as the handler returns; the reply comes whenever
  // the handler sends it.
  void RunLaterHandler() {
    auto state = std::make_shared<LaterReply::State>(
        [self = shared_from_this()](Reply reply) {
          self->reply_ = std::move(reply);
          self->Finished();
        });
    LaterReply later(state);
    state.reset();
    try {
      route_->later(head_req_, later);
    } catch (...) {
      later.Send(OwnRefusal(500, "internal error"));
    }
  }

  void RunAfter() {
    if (!server_.after) return;
    try {
      server_.after(head_req_, reply_);
    } catch (...) {
      reply_ = OwnRefusal(500, "internal error");
    }
  }

  // On a worker: the handler's reply is complete.
  void Finished() {
    RunAfter();
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->Write(); });
  }

  void Write() {
    ++served_;
    const bool head_only = head_req_.method == "HEAD";
    if (SameHeaderName(reply_.get_header_value("Connection"), "close") ||
        !head_keep_alive_ ||
        served_ >= server_.limits.requests_per_connection || server_.stopping) {
      closing_ = true;
    }
    const int status = reply_.status > 0 ? reply_.status : 500;
    out_ = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
    bool length_named = false;
    for (const Header& h : reply_.headers) {
      if (h.name.empty() || HasLineBreak(h.name) || HasLineBreak(h.value) ||
          SameHeaderName(h.name, "Connection")) {
        continue;
      }
      if (SameHeaderName(h.name, "Content-Length")) {
        // Only a reply to HEAD names a length of its own: the one its body
        // would have.
        if (!head_only || length_named) continue;
        length_named = true;
      }
      out_ += h.name + ": " + h.value + "\r\n";
    }
    if (!length_named) {
      out_ += "Content-Length: " + std::to_string(reply_.body.size()) + "\r\n";
    }
    out_ += closing_ ? "Connection: close\r\n\r\n" : "\r\n";
    if (!head_only) out_ += reply_.body;
    reply_.body.clear();
    phase_ = Phase::kWriting;
    written_ = 0;
    WriteSome();
  }

  void WriteSome() {
    Arm(server_.limits.idle_time);
    socket_.async_write_some(
        asio::buffer(out_.data() + written_, out_.size() - written_),
        [self = shared_from_this()](const error_code& ec, size_t n) {
          self->Disarm();
          if (ec) {
            self->Close();
            return;
          }
          self->written_ += n;
          if (self->written_ < self->out_.size()) {
            self->WriteSome();
            return;
          }
          self->out_.clear();
          self->out_.shrink_to_fit();
          if (self->closing_) {
            self->Linger();
          } else {
            self->NextRequest();
          }
        });
  }

  // Ends the connection after its last reply: our side first, then what
  // the client still sends is read and dropped, for a while.
  void Linger() {
    phase_ = Phase::kDone;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      Close();
      return;
    }
    Arm(kLinger);
    Drain();
  }
  void Drain() {
    buf_.resize(kHeadRead);
    socket_.async_read_some(
        asio::buffer(buf_),
        [self = shared_from_this()](const error_code& ec, size_t n) {
          self->drained_ += n;
          if (ec || self->drained_ > kLingerBytes) {
            self->Close();
          } else {
            self->Drain();
          }
        });
  }

  void Close() {
    phase_ = Phase::kDone;
    deadline_.Cancel();
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  Impl& server_;
  tcp::socket socket_;
  Deadline deadline_;
  // A read under way was cancelled to write a reply: its end does nothing.
  bool read_called_off_ = false;
  std::string peer_addr_;
  int peer_port_ = 0;
  Phase phase_ = Phase::kWaiting;
  bool closing_ = false;
  size_t served_ = 0;
  SteadyClock::time_point head_deadline_;
  std::vector<char> buf_;
  // Bytes read past the request being served: the start of the next.
  std::string carry_;
  std::unique_ptr<RequestReader> reader_;
  // The request as its head says, for the checks and the route.
  Request head_req_;
  bool head_keep_alive_ = true;
  bool has_body_ = false;
  // The body came whole with the head: the handler runs right after the
  // checks, on the same worker.
  bool whole_ = false;
  // Whether head_req_ and route_ are made yet.
  bool routed_ = false;
  const Route* route_ = nullptr;
  std::string body_;
  std::unique_ptr<BodyStream> stream_;
  // A piece of a streamed body is with a worker; the next one read.
  bool taking_ = false;
  std::string waiting_;
  bool reading_ = false;
  Reply reply_;
  std::string out_;
  size_t written_ = 0;
  size_t drained_ = 0;
};

void Server::Impl::Accept() {
  acceptor.async_accept(
      NextContext(), [this](const error_code& ec, tcp::socket socket) {
        if (ec) {
          if (acceptor.is_open() && !stopping) Accept();
          return;
        }
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        size_t count = 0;
        {
          std::lock_guard<std::mutex> lock(mu);
          count = open.size();
        }
        count += taken.load(std::memory_order_acquire);
        if (count >= limits.max_connections || stopping) {
          // Best effort and without waiting: the accepting is wanted.
          socket.non_blocking(true, ignored);
          socket.write_some(asio::buffer(kBusy, sizeof kBusy - 1), ignored);
          socket.shutdown(tcp::socket::shutdown_both, ignored);
          socket.close(ignored);
        } else if (taker) {
          taken.fetch_add(1, std::memory_order_acq_rel);
          std::shared_ptr<void> slot(nullptr, [this](void*) {
            taken.fetch_sub(1, std::memory_order_acq_rel);
          });
          taker(std::make_unique<TakenConnection>(
              TakenConnection{std::move(socket), std::move(slot)}));
        } else {
          auto conn = std::make_shared<Connection>(*this, std::move(socket));
          Added(conn.get(), conn);
          conn->Start();
        }
        Accept();
      });
}

const Route* Server::Impl::Find(const std::string& method,
                                const std::string& path,
                                std::vector<Match>& matches) const {
  for (const Route& r : routes) {
    if (r.method != method) continue;
    std::smatch m;
    if (std::regex_match(path, m, r.pattern)) {
      matches.clear();
      for (const auto& sub : m) matches.push_back(Match{sub.str()});
      return &r;
    }
  }
  return nullptr;
}

Server::Server(ServerLimits limits) : impl_(std::make_unique<Impl>(limits)) {}

Server::~Server() { Stop(); }

void Server::Get(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"GET", std::regex(pattern), std::move(handler), {}, {}});
}
void Server::Post(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"POST", std::regex(pattern), std::move(handler), {}, {}});
}
void Server::Put(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"PUT", std::regex(pattern), std::move(handler), {}, {}});
}
void Server::Patch(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"PATCH", std::regex(pattern), std::move(handler), {}, {}});
}
void Server::Delete(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"DELETE", std::regex(pattern), std::move(handler), {}, {}});
}
void Server::Options(const std::string& pattern, Handler handler) {
  impl_->routes.push_back(
      {"OPTIONS", std::regex(pattern), std::move(handler), {}, {}});
}
void Server::PostStream(const std::string& pattern, StreamHandler handler) {
  impl_->streams = true;
  impl_->routes.push_back(
      {"POST", std::regex(pattern), {}, std::move(handler), {}});
}

void Server::PostLater(const std::string& pattern, LaterHandler handler) {
  impl_->routes.push_back(
      {"POST", std::regex(pattern), {}, {}, std::move(handler)});
}

void Server::TakeConnections(ConnectionTaker taker) {
  impl_->taker = std::move(taker);
}
void Server::SetHeadCheck(HeadCheck check) {
  impl_->head_check = std::move(check);
}
void Server::SetMaxBody(uint64_t bytes) { impl_->max_body = bytes; }
void Server::SetAfterHandler(Handler after) { impl_->after = std::move(after); }

int Server::Bind(const std::string& host, int port) {
  error_code ec;
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) return -1;
  const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
  tcp::acceptor& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  // SO_REUSEADDR only, never SO_REUSEPORT: a second vorn-local must not
  // silently share the ports with the first.
  if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(impl_->limits.backlog, ec);
  if (ec) {
    a.close(ec);
    return -1;
  }
  return a.local_endpoint(ec).port();
}

void Server::Start() {
  Impl& s = *impl_;
  s.Accept();
  for (size_t i = 0; i < s.contexts.size(); ++i) {
    s.io.emplace_back([c = s.contexts[i].get()] { c->run(); });
  }
}

void Server::Stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  asio::post(*s.contexts[0], [&s] {
    error_code ec;
    s.acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Impl::Connection>> conns;
  auto each = [&](auto fn) {
    std::vector<std::shared_ptr<Impl::Connection>> live;
    {
      std::lock_guard<std::mutex> lock(s.mu);
      for (auto& [ptr, weak] : s.open) {
        if (auto c = weak.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) fn(*c);
  };
  if (!s.io.empty()) {
    each([](Impl::Connection& c) { c.Stop(); });
    {
      std::unique_lock<std::mutex> lock(s.mu);
      s.changed.wait_for(lock, s.limits.grace, [&s] { return s.open.empty(); });
    }
    each([](Impl::Connection& c) { c.Kill(); });
    {
      // The last closes take a moment on the I/O threads.
      std::unique_lock<std::mutex> lock(s.mu);
      s.changed.wait_for(lock, std::chrono::seconds(1),
                         [&s] { return s.open.empty(); });
    }
  }
  s.works.clear();
  for (auto& c : s.contexts) c->stop();
  for (std::thread& t : s.io) t.join();
  s.io.clear();
  s.pool.Stop();
}

}  // namespace vorn::local
