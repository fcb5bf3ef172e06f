// Test helpers of the rpc module: a loopback HTTP server that records every
// request and answers with a reply the test sets, and a transport decorator
// that records what the client hands to the transport.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/http.h"

namespace vorn::rpc::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as sent
  std::string body;
  httplib::Headers headers;
  int remote_port = 0;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  size_t Count(const std::string& name) const { return headers.count(name); }
};

class TestServer {
 public:
  using Reply =
      std::function<void(const httplib::Request&, httplib::Response&)>;

  TestServer() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.body, req.headers,
                             req.remote_port});
        reply = reply_;
      }
      if (reply) reply(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Patch(".*", handler);
    server_.Delete(".*", handler);
    server_.Options(".*", handler);
    // Tests compare the client's port across requests to see that a
    // connection was kept; the default closes it after five requests.
    server_.set_keep_alive_max_count(1000);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  ~TestServer() {
    // stop() only reaches a server whose accept loop has started.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
    thread_.join();
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void SetReply(Reply reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }

  /// A reply of `status` with `body` of `content_type`; a length header is
  /// sent unless `chunked`.
  void SetReply(int status, std::string content_type, std::string body,
                httplib::Headers headers = {}, bool chunked = false) {
    SetReply([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      for (const auto& [k, v] : headers) res.headers.emplace(k, v);
      if (chunked) {
        res.set_chunked_content_provider(
            content_type, [body](size_t, httplib::DataSink& sink) {
              if (!body.empty()) sink.write(body.data(), body.size());
              sink.done();
              return true;
            });
      } else if (body.empty()) {
        res.set_header("Content-Type", content_type);
        res.set_header("Content-Length", "0");
      } else {
        res.set_content(body, content_type);
      }
    });
  }

  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  Reply reply_;
};

/// Records each request as the client hands it to the transport, then passes
/// it on.
class RecordingTransport : public http::RoundTripper {
 public:
  struct Sent {
    std::string method;
    std::string url;
    http::Header header;
    std::optional<std::string> body;  // bytes of an in-memory body
    bool has_body = false;
    int64_t content_length = 0;
  };

  explicit RecordingTransport(http::RoundTripperPtr inner)
      : inner_(std::move(inner)) {}

  vorn::Result<http::Response> RoundTrip(http::Request req) override {
    Sent s{req.method,          req.url,           req.header, std::nullopt,
           req.body != nullptr, req.content_length};
    if (auto* bytes = dynamic_cast<http::BytesBody*>(req.body.get())) {
      s.body = bytes->bytes();
    }
    sent.push_back(std::move(s));
    return inner_->RoundTrip(std::move(req));
  }

  std::vector<Sent> sent;

 private:
  http::RoundTripperPtr inner_;
};

}  // namespace vorn::rpc::testing
