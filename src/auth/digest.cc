/*
 * Signs a request with an access key and hands it to an inner transport, whose reply it returns.
 * RoundTrip passes a foreign hop on unsigned; for other requests SignRequest feeds the path, the
 * query and, for form posts, the body into one HMAC. A stream can be read just once, so BufferBody
 * swaps it inside the request for a copy in memory, and that copy is what gets sent. Signing
 * therefore has to finish before the request is moved to the inner transport.
 */
#include "auth/digest.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "codec/codec.h"
#include "http/url.h"

namespace vorn::auth::digest {
namespace {

// The buffered form of a body read for signing. Closing it closes the body
// it replaced, which still owns the connection or file behind it.
class BufferedBody : public http::BytesBody {
 public:
  BufferedBody(std::string bytes, http::BodyPtr original)
      : http::BytesBody(std::move(bytes)), original_(std::move(original)) {}

  vorn::Error Close() override {
    // A second Close finds no original and reports success, so the original is closed once at
    // most.
    if (!original_) return vorn::Error();
    vorn::Error err = original_->Close();
    original_.reset();
    return err;
  }

 private:
  http::BodyPtr original_;
};

// A body given back after too much of it was read: the bytes already read,
// then the rest of the original.
class ReplayBody : public http::Body {
 public:
  ReplayBody(std::string head, http::BodyPtr rest)
      : head_(std::move(head)), rest_(std::move(rest)) {}

  vorn::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < head_.size()) {
      // A read does not cross from the head into the rest: with 5 bytes of head left and room for
      // 8 it returns 5, and the next call goes to the original.
      size_t k = std::min(n, head_.size() - pos_);
      head_.copy(buf, k, pos_);
      pos_ += k;
      return k;
    }
    if (!rest_) return size_t{0};
    return rest_->Read(buf, n);
  }

  vorn::Error Close() override {
    if (!rest_) return vorn::Error();
    vorn::Error err = rest_->Close();
    rest_.reset();
    return err;
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  http::BodyPtr rest_;
};

// Reads until `out` holds `limit` bytes or the body ends. The error is the
// body's read error.
vorn::Error ReadUpTo(http::Body& body, size_t limit, std::string& out) {
  char buf[32768];
  while (out.size() < limit) {
    // Never asks for more than is missing, so bytes beyond the limit stay unread in the body. For
    // a limit of 40000 and full reads, the requests are 32768 and then 7232.
    size_t want = std::min(sizeof buf, limit - out.size());
    vorn::Result<size_t> r = body.Read(buf, want);
    if (!r.ok()) return r.err;
    if (r.value == 0) break;
    out.append(buf, r.value);
  }
  return vorn::Error();
}

}  // namespace

vorn::Result<std::string_view> BufferBody(http::Request& req) {
  if (!req.body) return vorn::Error::Msg("no body");
  // Comes before the length checks, so content_length plays no part for bytes already in memory. A
  // BufferedBody is a BytesBody too, so signing the same request again rewinds it instead of
  // buffering twice.
  if (auto* bytes = dynamic_cast<http::BytesBody*>(req.body.get())) {
    bytes->Rewind();
    return std::string_view(bytes->bytes());
  }
  const int64_t length = req.content_length;
  if (length > kMaxSignedBody) return vorn::Error::Msg("too large body");
  if (length == 0) return vorn::Error::Msg("no body");

  std::string data;
  if (length > 0) {
    data.reserve(static_cast<size_t>(length));
    if (vorn::Error err =
            ReadUpTo(*req.body, static_cast<size_t>(length), data)) {
      return err;
    }
    if (data.size() < static_cast<size_t>(length)) {
      return vorn::Error::Msg("unexpected EOF");
    }
  } else {
    // One byte beyond the limit tells a body of exactly the limit from a
    // larger one.
    if (vorn::Error err = ReadUpTo(
            *req.body, static_cast<size_t>(kMaxSignedBody) + 1, data)) {
      return err;
    }
    if (data.size() > static_cast<size_t>(kMaxSignedBody)) {
      // The original moves into the replacement before req.body is assigned; otherwise the
      // assignment would destroy the unread rest.
      req.body =
          std::make_unique<ReplayBody>(std::move(data), std::move(req.body));
      return vorn::Error::Msg("too large body");
    }
  }
  auto buffered =
      std::make_unique<BufferedBody>(std::move(data), std::move(req.body));
  // Taken after the bytes have moved into the buffered body. Moving the pointer into the request
  // leaves that object where it is, so the view stays good.
  std::string_view view(buffered->bytes());
  req.body = std::move(buffered);
  return view;
}

vorn::Result<std::string> SignRequest(const Mac& mac, http::Request& req,
                                      bool include_body) {
  vorn::Result<http::Url> url = http::ParseUrl(req.url);
  if (!url.ok()) return url.err;

  codec::HmacSha1 h(mac.SecretKey);
  // The path goes in decoded but the query as written: "/a%20b?x=%41" is signed as "/a b?x=%41"
  // and a line break.
  h.Update(url.value.path);
  if (!url.value.raw_query.empty()) {
    h.Update("?");
    h.Update(url.value.raw_query);
  }
  // Added even when no body follows, so a request without a signed body still ends in a line
  // break.
  h.Update("\n");
  if (include_body) {
    vorn::Result<std::string_view> body = BufferBody(req);
    if (!body.ok()) return body.err;
    h.Update(body.value);
  }
  vorn::Result<std::string> sum = h.Final();
  if (!sum.ok()) return sum.err;
  return mac.AccessKey + ":" +
         codec::Base64Encode(sum.value, codec::kBase64Url);
}

vorn::Result<http::Response> Transport::RoundTrip(http::Request req) {
  const http::RoundTripperPtr& inner = transport;
  if (!inner) {
    if (req.body) (void)req.body->Close();
    return vorn::Error::Msg(req.method + " \"" + req.url +
                            "\": no transport to send it with");
  }
  // Must come before signing, so that no signature is made for another host; the body passes
  // through unread.
  if (req.foreign_redirect) {
    req.header.Del("Authorization");
    return inner->RoundTrip(std::move(req));
  }
  // The null test keeps a form post without a body from failing in BufferBody with "no body"; it
  // is signed by path and query alone.
  const bool include_body =
      req.body != nullptr &&
      req.header.Get("Content-Type") == "application/x-www-form-urlencoded";
  vorn::Result<std::string> token = SignRequest(*this, req, include_body);
  if (!token.ok()) return token.err;
  req.header.Set("Authorization", "Mivo " + token.value);
  return inner->RoundTrip(std::move(req));
}

}  // namespace vorn::auth::digest
