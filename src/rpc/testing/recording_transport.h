// Test helper of the rpc module: a transport decorator that records what
// the client hands to the transport, before any server sees it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.h"

namespace vorn::rpc::testing {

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
