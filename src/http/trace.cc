/*
 * Wraps a transport so that each exchange is logged as text while the caller still gets the reply
 * and its bytes unchanged. RoundTrip writes the request head first, calls the inner transport,
 * then writes the sent body with the reply head or the failure; the wrapped reply body writes its
 * text and the totals when it is closed. The records of one transport go through one shared Sink,
 * and a shared Capture carries the sent byte count from the request body to the closing line.
 * URLs, header values, error texts and shown bodies are masked before they reach the sink.
 */
#include "http/trace.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <utility>

#include "http/proxy.h"
#include "http/url.h"

namespace vorn::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kMask[] = "***";

// The comparison is case-sensitive, so the name must already have the capitalisation used in this
// list.
bool IsSecretHeader(const std::string& canonical) {
  static const char* const kNames[] = {"Authorization", "Proxy-Authorization",
                                       "Cookie", "Set-Cookie",
                                       "X-Registry-Auth"};
  for (const char* n : kNames) {
    if (canonical == n) return true;
  }
  return false;
}

// Decides whether a body may be shown at all. Parameters are cut off first, so "Text/HTML;
// charset=utf-8" is judged as "text/html", and "application/problem+json" passes by its suffix. A
// missing type counts as not text.
bool IsText(std::string_view content_type) {
  std::string t = AsciiLower(content_type.substr(0, content_type.find(';')));
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t.rfind("text/", 0) == 0 || t == "application/json" ||
         (t.size() > 5 && t.substr(t.size() - 5) == "+json") ||
         t == "application/x-www-form-urlencoded" || t == "application/xml";
}

bool IsForm(std::string_view content_type) {
  return AsciiLower(content_type)
             .rfind("application/x-www-form-urlencoded", 0) == 0;
}

// Masks in place at any depth. A secret member loses its whole value, even an object or array:
// {"token":{"a":1}} becomes {"token":"***"}.
void MaskJson(nlohmann::json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (IsSecretName(it.key())) {
        it.value() = kMask;
      } else {
        MaskJson(it.value());
      }
    }
  } else if (j.is_array()) {
    for (auto& v : j) MaskJson(v);
  }
}

// name=value pairs split on '&', secret values replaced; the rest as sent.
std::string MaskPairs(std::string_view text) {
  std::string out;
  size_t start = 0;
  // The bound includes text.size() so that the empty piece after a trailing '&' is still visited;
  // the break below ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    size_t eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    // The name is decoded only for the comparison and written back as sent: "pa%73sword=x" gives
    // "pa%73sword=***". If it cannot be decoded, the raw name is compared.
    auto decoded = Unescape(name, true);
    if (eq != std::string_view::npos &&
        IsSecretName(decoded.ok() ? decoded.value : name)) {
      out += name + "=" + kMask;
    } else {
      out += pair;
    }
    if (end == text.size()) break;
    out += '&';
    start = end + 1;
  }
  return out;
}

// The backstop for text of no known structure (and for JSON that does not
// parse): "name": "value" and name=value.
std::string MaskByPattern(std::string text) {
  // The value part steps over backslash escapes, so an escaped quote does not end the match early
  // and leave the rest of the secret visible. Both patterns repeat the names in IsSecretName, so a
  // change to that list belongs here too.
  static const std::regex kJsonMember(
      R"re(("(?:password|secret_key|client_secret|access_token|refresh_token|token)"\s*:\s*)"(?:[^"\\]|\\.)*")re",
      std::regex::icase);
  static const std::regex kPair(
      R"re(\b(password|secret_key|client_secret|access_token|refresh_token|token)=[^&\s",;]*)re",
      std::regex::icase);
  text = std::regex_replace(text, kJsonMember, "$1\"***\"");
  return std::regex_replace(text, kPair, "$1=***");
}

// Whole milliseconds, with the remainder dropped: 1999 microseconds show as "1 ms".
std::string Millis(Clock::duration d) {
  return std::to_string(
             std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) +
         " ms";
}

// Writes each record under the lock in one piece, so records of parallel requests do not mix. The
// stream is not owned and must outlive the transport and every reply body still open.
class Sink {
 public:
  explicit Sink(std::ostream* out) : out_(out != nullptr ? out : &std::cerr) {}
  void Write(const std::string& record) {
    std::lock_guard<std::mutex> lock(mu_);
    out_->write(record.data(), static_cast<std::streamsize>(record.size()));
    out_->flush();
  }

 private:
  std::mutex mu_;
  std::ostream* out_;
};

void AppendHeader(std::string& rec, char dir, const Header& h) {
  for (const auto& [name, values] : h.fields()) {
    for (const std::string& v : values) {
      rec += dir;
      rec += ' ';
      rec +=
          name + ": " + (IsSecretHeader(name) ? std::string(kMask) : v) + "\n";
    }
  }
}

// An error's text names the URL as sent; the trace shows it masked.
std::string MaskedError(const std::string& text, const std::string& url,
                        const std::string& masked_url) {
  std::string out = text;
  // An empty url would match at every position and the replacement would never end.
  if (url != masked_url && !url.empty()) {
    // The search resumes behind the inserted text, so the loop ends even if the masked form
    // contained the original.
    for (size_t at = out.find(url); at != std::string::npos;
         at = out.find(url, at + masked_url.size())) {
      out.replace(at, url.size(), masked_url);
    }
  }
  return MaskUserinfo(out);
}

// Collects up to the body limit of what passes through, and counts it all.
struct Capture {
  bool keep = false;
  std::string bytes;
  uint64_t count = 0;
  bool overflow = false;

  void Add(const char* data, size_t n) {
    count += n;
    if (!keep || overflow) return;
    // A body that is too large is dropped whole, not cut, because half a JSON document would no
    // longer parse for masking. Counting goes on regardless.
    if (bytes.size() + n >= kTraceBodyLimit) {
      overflow = true;
      bytes.clear();
      return;
    }
    bytes.append(data, n);
  }
  std::string Shown(char dir, const std::string& content_type) const {
    if (!keep || overflow || count == 0) return "";
    // A NUL byte marks the content as binary, whatever its declared type.
    if (bytes.find('\0') != std::string::npos) return "";
    std::string body = MaskedBody(content_type, bytes);
    std::string rec;
    rec += dir;
    rec += ' ';
    // Each line of the body gets the direction mark: "a\nb" sent out becomes "> a\n> b\n".
    for (char c : body) {
      rec += c;
      if (c == '\n') {
        rec += dir;
        rec += ' ';
      }
    }
    return rec + "\n";
  }
};

// The request body on its way out, counted (and kept when it is shown).
class TracedRequestBody : public Body {
 public:
  TracedRequestBody(BodyPtr inner, std::shared_ptr<Capture> capture)
      : inner_(std::move(inner)), capture_(std::move(capture)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    Result<size_t> got = inner_->Read(buf, n);
    if (got.ok()) capture_->Add(buf, got.value);
    return got;
  }
  Error Close() override { return inner_->Close(); }

 private:
  BodyPtr inner_;
  std::shared_ptr<Capture> capture_;
};

// Passes reads through and reports once, on closing. It shares ownership of the sink and the sent
// capture, since the caller may still hold this body after the transport and the request body are
// gone.
class TracedReplyBody : public Body {
 public:
  TracedReplyBody(BodyPtr inner, std::shared_ptr<Sink> sink, std::string what,
                  std::string url, std::string content_type, bool keep,
                  Clock::time_point start, std::shared_ptr<Capture> sent)
      : inner_(std::move(inner)),
        sink_(std::move(sink)),
        what_(std::move(what)),
        url_(std::move(url)),
        content_type_(std::move(content_type)),
        start_(start),
        sent_(std::move(sent)) {
    got_.keep = keep;
  }
  // A caller that drops the body without closing it still gets the closing record.
  ~TracedReplyBody() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!inner_) return Error::Msg("read on a closed reply body");
    Result<size_t> got = inner_->Read(buf, n);
    if (!got.ok()) {
      error_ = got.err.Text();
    } else {
      got_.Add(buf, got.value);
    }
    return got;
  }
  Error Close() override {
    if (!inner_) return Error();
    Error err = inner_->Close();
    // An empty inner_ is the closed state: later reads fail, and a second Close, such as the
    // destructor's, returns without writing another record.
    inner_.reset();
    std::string rec = got_.Shown('<', content_type_);
    rec += "* " + what_ + ": " + std::to_string(sent_->count) +
           " bytes sent, " + std::to_string(got_.count) +
           " bytes received in " + Millis(Clock::now() - start_);
    if (!error_.empty()) {
      rec +=
          "; the body broke off: " + MaskedError(error_, url_, MaskedUrl(url_));
    }
    sink_->Write(rec + "\n");
    return err;
  }

 private:
  BodyPtr inner_;
  std::shared_ptr<Sink> sink_;
  std::string what_;
  std::string url_;
  std::string content_type_;
  Clock::time_point start_;
  std::shared_ptr<Capture> sent_;
  Capture got_;
  std::string error_;
};

class TracingTransport : public RoundTripper {
 public:
  TracingTransport(RoundTripperPtr inner, TraceLevel level, std::ostream* out)
      : inner_(std::move(inner)),
        bodies_(level == TraceLevel::kBody),
        sink_(std::make_shared<Sink>(out)) {}

  Result<Response> RoundTrip(Request req) override {
    const Clock::time_point start = Clock::now();
    const std::string url = req.url;
    const std::string what = req.method + " " + MaskedUrl(url);
    std::string rec =
        "* " + what +
        (req.unix_socket.empty() ? "" : " (via " + req.unix_socket + ")") +
        "\n";
    AppendHeader(rec, '>', req.header);
    // Written before the call, so a request that hangs is still visible in the trace.
    sink_->Write(rec);

    auto sent = std::make_shared<Capture>();
    sent->keep = bodies_ && IsText(req.header.Get("Content-Type"));
    // The type and URL are copied out because req is moved into the inner transport below.
    const std::string sent_type = req.header.Get("Content-Type");
    if (req.body) {
      req.body = std::make_unique<TracedRequestBody>(std::move(req.body), sent);
    }
    Result<Response> r = inner_->RoundTrip(std::move(req));
    // The sent body can be shown only now, because the inner transport reads it during the call.
    rec = sent->Shown('>', sent_type);
    if (!r.ok()) {
      rec += "* " + what + ": failed after " + Millis(Clock::now() - start) +
             ", " + std::to_string(sent->count) +
             " bytes sent: " + MaskedError(r.err.Text(), url, MaskedUrl(url)) +
             "\n";
      sink_->Write(rec);
      return r;
    }
    Response& resp = r.value;
    // This time runs up to the reply head; the closing record measures from the same start and so
    // includes reading the body.
    rec += "< " + resp.Status() + " (" + Millis(Clock::now() - start) + ")\n";
    AppendHeader(rec, '<', resp.header);
    sink_->Write(rec);
    const std::string type = resp.header.Get("Content-Type");
    resp.body = std::make_unique<TracedReplyBody>(
        std::move(resp.body), sink_, what, url, type, bodies_ && IsText(type),
        start, sent);
    return r;
  }

 private:
  RoundTripperPtr inner_;
  bool bodies_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace

// Matches the whole name, ignoring case: "Token" is secret, "token_type" is not.
bool IsSecretName(std::string_view name) {
  static const char* const kNames[] = {"password",      "secret_key",
                                       "client_secret", "access_token",
                                       "refresh_token", "token"};
  const std::string lower = AsciiLower(name);
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

std::string MaskedBody(std::string_view content_type, std::string_view body) {
  // The pattern pass catches secrets inside the value of a harmless field: "q=a;token=abc" is a
  // single pair named q, and becomes "q=a;token=***".
  if (IsForm(content_type)) return MaskByPattern(MaskPairs(body));
  // With exceptions off, bad input yields a discarded value and falls through to the patterns, as
  // does a bare JSON string or number. Parsed JSON is shown re-serialised, so its spacing and
  // member order may differ from what was sent.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && (j.is_object() || j.is_array())) {
    MaskJson(j);
    return j.dump();
  }
  return MaskByPattern(std::string(body));
}

std::string MaskedUrl(std::string_view url) {
  size_t q = url.find('?');
  if (q == std::string_view::npos) return MaskUserinfo(url);
  size_t hash = url.find('#', q);
  std::string_view query =
      url.substr(q + 1, hash == std::string_view::npos ? std::string_view::npos
                                                       : hash - q - 1);
  std::string out(url.substr(0, q + 1));
  out += MaskPairs(query);
  if (hash != std::string_view::npos) out += url.substr(hash);
  return MaskUserinfo(out);
}

// The value must match exactly; anything else, such as "body" or "API", leaves tracing off.
TraceLevel TraceLevelOf(const vorn::Environ& environ) {
  const std::string s = environ.GetOrEmpty("VORNADM_DEBUG");
  if (s == "api") return TraceLevel::kApi;
  if (s == "api,body") return TraceLevel::kBody;
  return TraceLevel::kOff;
}

RoundTripperPtr NewTracingTransport(RoundTripperPtr inner, TraceLevel level,
                                    std::ostream* out) {
  // With tracing off the inner transport is returned itself, so no wrapper stands in the path.
  if (level == TraceLevel::kOff) return inner;
  return std::make_shared<TracingTransport>(std::move(inner), level, out);
}

}  // namespace vorn::http
