// Test doubles of the HTTP layer shared by the auth tests: a round tripper
// that records what it was asked to send and answers from a script, and a
// streamed body that is not a BytesBody.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"

namespace vorn::auth::testing {

/// What the fake transport was handed, with the body read to its end.
struct Sent {
  std::string method;
  std::string url;
  http::Header header;
  const http::Body* body_object = nullptr;  // identity of the body received
  bool has_body = false;
  std::string body;
  int64_t content_length = 0;
  bool closed_body = false;
};

struct Reply {
  int status = 200;
  std::string body;
};

class FakeTransport : public http::RoundTripper {
 public:
  /// Answers each request; the default is "200 OK" with an empty body.
  std::function<Reply(const Sent&)> answer;
  std::vector<Sent> sent;

  vorn::Result<http::Response> RoundTrip(http::Request req) override {
    Sent s;
    s.method = req.method;
    s.url = req.url;
    s.header = req.header;
    s.content_length = req.content_length;
    s.body_object = req.body.get();
    if (req.body) {
      s.has_body = true;
      vorn::Result<std::string> all = http::ReadAll(*req.body);
      if (!all.ok()) return all.err;
      s.body = all.value;
      s.closed_body = req.body->Close().ok();
    }
    Reply r = answer ? answer(s) : Reply{};
    sent.push_back(std::move(s));
    http::Response resp;
    resp.status_code = r.status;
    resp.reason = http::StatusText(r.status);
    resp.content_length = static_cast<int64_t>(r.body.size());
    resp.body = std::make_unique<http::BytesBody>(std::move(r.body));
    return resp;
  }
};

/// A body streamed in small pieces, counting reads and noting its close.
class StreamBody : public http::Body {
 public:
  explicit StreamBody(std::string data, std::shared_ptr<bool> closed = nullptr)
      : data_(std::move(data)), closed_(std::move(closed)) {}

  vorn::Result<size_t> Read(char* buf, size_t n) override {
    ++reads;
    size_t k = std::min({n, data_.size() - pos_, size_t{4096}});
    data_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  vorn::Error Close() override {
    if (closed_) *closed_ = true;
    return vorn::Error();
  }

  int reads = 0;

 private:
  std::string data_;
  size_t pos_ = 0;
  std::shared_ptr<bool> closed_;
};

}  // namespace vorn::auth::testing
