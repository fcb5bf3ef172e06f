// A peer that answers with redirects of every kind to addresses of its
// choosing. Whatever it sends, a hop to another scheme, host or port is
// marked as foreign and carries none of the first request's headers with
// credentials, a 303 ends the body, a 307 or 308 keeps the method, and the
// client gives up after its limit of hops.
#include <cctype>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "http/http.h"
#include "http/url.h"

namespace {

// Eight entries, so the low three bits of an input byte select one without a range check: 11 & 7
// is 3, which gives 307.
constexpr int kStatuses[] = {301, 302, 303, 307, 308, 200, 404, 307};
constexpr char kFirstUrl[] = "http://acc.example:9100/oauth2/token";
constexpr char kBody[] = "grant_type=password&password=secret";
constexpr int kMaxRedirects = 10;

// Lower-cases the host and fills in the default port, so that two spellings of one address compare
// equal: over http, ACC.example without a port and acc.example with port 80 give the same string.
// A port of 0 counts as not given.
std::string Origin(const vorn::http::Url& u) {
  std::string host;
  for (char c : u.host) {
    host += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const int port = u.port != 0 ? u.port : u.scheme == "https" ? 443 : 80;
  return u.scheme + "://" + host + ":" + std::to_string(port);
}

class RedirectingPeer : public vorn::http::RoundTripper {
 public:
  explicit RedirectingPeer(vorn::fuzz::Input in) : in_(in) {}

  int requests = 0;

  vorn::Result<vorn::http::Response> RoundTrip(
      vorn::http::Request req) override {
    using vorn::fuzz::Require;
    ++requests;
    // The first request is counted too, so the tenth is the last one let through.
    Require(requests <= kMaxRedirects, "the client stops after its limit");

    std::string body;
    if (req.body) {
      vorn::Result<std::string> read = vorn::http::ReadAll(*req.body);
      (void)req.body->Close();
      Require(read.ok(), "a resent body reads");
      body = read.value;
    }
    vorn::Result<vorn::http::Url> url = vorn::http::ParseUrl(req.url);
    Require(url.ok(), "the client sends only well-formed URLs");
    // Foreign is measured from the first URL, not from the previous hop.
    const bool foreign =
        Origin(url.value) != Origin(vorn::http::ParseUrl(kFirstUrl).value);
    // The check runs one way: a hop back to the first address may still be marked, and then it too
    // must come without credentials.
    Require(!foreign || req.foreign_redirect, "a foreign hop is marked");
    if (req.foreign_redirect) {
      Require(!req.header.Has("Authorization") && !req.header.Has("Cookie"),
              "a foreign hop carries no credentials");
    }
    if (requests > 1) {
      if (last_status_ == 303) {
        Require(body.empty() && req.method != "POST",
                "a 303 is followed without the body");
      }
      if (last_status_ == 307 || last_status_ == 308) {
        // An empty body passes because GET and HEAD start without one and an earlier 303 may have
        // dropped it, as in POST, 303, GET, 307, GET.
        Require(req.method == last_method_ && (body.empty() || body == kBody),
                "a 307 or 308 keeps the method and sends no body but the "
                "first request's");
      }
    }
    // Stored after the checks above, which still need the method of the hop before.
    last_method_ = req.method;

    vorn::http::Response reply;
    const uint8_t pick = in_.Byte();
    reply.status_code = kStatuses[pick & 7];
    last_status_ = reply.status_code;
    const std::string_view location = in_.Field();
    if (!location.empty()) reply.header.Set("Location", std::string(location));
    reply.body = std::make_unique<vorn::http::BytesBody>("moved");
    return reply;
  }

 private:
  vorn::fuzz::Input in_;
  int last_status_ = 0;
  std::string last_method_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const uint8_t shape = in.Byte();
  auto peer = std::make_shared<RedirectingPeer>(in);

  vorn::http::Request req;
  // Bit 0 outranks bit 1: a shape of 3 gives POST, 2 gives HEAD and 0 gives GET.
  req.method = (shape & 1) != 0 ? "POST" : (shape & 2) != 0 ? "HEAD" : "GET";
  req.url = kFirstUrl;
  req.header.Set("Authorization", "Bearer token");
  req.header.Set("Cookie", "session=1");
  if (req.method == "POST") {
    req.body = std::make_unique<vorn::http::BytesBody>(kBody);
    // sizeof counts the closing null of the literal, 36 bytes in all, while the body is 35.
    req.content_length = sizeof kBody - 1;
  }
  vorn::http::Client client(peer);
  client.set_max_redirects(kMaxRedirects);
  vorn::Result<vorn::http::Response> got = client.Do(std::move(req));
  if (got.ok()) (void)got.value.body->Close();
  (void)got.err.Text();
  return 0;
}
