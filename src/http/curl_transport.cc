// The libcurl transport.
//
// Each transfer runs on a slot: one multi handle with one easy handle. The
// multi handle keeps the connection cache, so a slot that goes back to the
// pool after a complete transfer keeps its connection open for the next
// request that takes it. The reply body drives the multi handle from Read,
// which is what lets a reply stream: nothing runs in the background.

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "http/http.h"
#include "http/proxy.h"
#include "http/trace.h"
#include "http/trust_store.h"
#include "http/url.h"

namespace vorn::http {
namespace {

// At most this much of a reply is held in memory; beyond it the transfer is
// paused until the reader catches up.
constexpr size_t kMaxBuffered = 1 << 20;
constexpr size_t kMaxIdleSlots = 4;
// How long one wait for socket activity lasts; bounds how late a cancel flag
// set by another thread is noticed.
constexpr int kPollMs = 100;
// Request lines and header blocks beyond this are refused by many servers
// (8 KiB is a common default), which then close without any reply.
constexpr size_t kCommonHeadLimit = 8 * 1024;
// How much of a very long URL an error line shows.
constexpr size_t kShownUrlLimit = 256;

// The URL as an error line shows it: the password of its user information
// masked, and a URL too long to read cut with its length named.
std::string ShownUrl(std::string_view url) {
  std::string shown = MaskUserinfo(url);
  if (shown.size() <= kShownUrlLimit) return shown;
  return shown.substr(0, kShownUrlLimit) + "... (" +
         std::to_string(url.size()) + " bytes)";
}

std::string Span(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds"
                        : std::to_string(ms) + " ms";
}

// Why a proxy URL cannot be used, or "" when it can. libcurl's own parser
// would otherwise take an unescaped '#' or '@' of a password for the end of
// the user information, and report a host that is not the one configured.
std::string ProxyUrlFault(std::string_view url) {
  std::string_view rest = url;
  size_t sep = rest.find("://");
  if (sep != std::string_view::npos) {
    const std::string scheme = AsciiLower(rest.substr(0, sep));
    static const char* const kSchemes[] = {"http",    "https",  "socks4",
                                           "socks4a", "socks5", "socks5h"};
    bool known = false;
    for (const char* k : kSchemes) known |= scheme == k;
    if (!known) return "the scheme \"" + scheme + "\" is not one of a proxy";
    rest.remove_prefix(sep + 3);
  }
  if (rest.find_first_of("#?") != std::string_view::npos) {
    return "it holds a '#' or '?': write them as %23 and %3F";
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  size_t at = authority.find('@');
  if (at != std::string_view::npos &&
      authority.find('@', at + 1) != std::string_view::npos) {
    return "it holds more than one '@': write an '@' of the user name or "
           "password as %40";
  }
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (rest.find('@') != std::string_view::npos &&
      at == std::string_view::npos) {
    return "its user information ends after a '/': write a '/' of the "
           "password as %2F";
  }
  std::string_view host = authority;
  std::string_view port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return "its IPv6 address has no ']'";
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return "it has no valid port";
    if (!port.empty()) port.remove_prefix(1);
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
    if (port.empty()) return "it names an empty port";
  }
  if (host.empty()) return "it names no host";
  if (!port.empty()) {
    if (port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(port).c_str()) == 0 ||
        std::atoi(std::string(port).c_str()) > 65535) {
      return "its port \"" + std::string(port) +
             "\" is not a number from 1 to 65535";
    }
  }
  return "";
}

bool IsHttpsUrl(std::string_view url) {
  constexpr std::string_view kScheme = "https:";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) {
      return false;
    }
  }
  return true;
}

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

// Idle slots, plus a share of the DNS and TLS session caches between all
// slots of one transport.
class Pool {
 public:
  Pool() {
    share_ = curl_share_init();
    if (share_ != nullptr) {
      curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::Lock);
      curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
      curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }
  ~Pool() {
    for (Slot& s : idle_) Destroy(s);
    if (share_ != nullptr) curl_share_cleanup(share_);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A slot with the easy handle reset, or an empty slot when libcurl cannot
  // allocate one.
  Slot Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        Slot s = idle_.back();
        idle_.pop_back();
        curl_easy_reset(s.easy);
        return s;
      }
    }
    Slot s{curl_multi_init(), curl_easy_init()};
    if (s.multi == nullptr || s.easy == nullptr) {
      Destroy(s);
      return Slot{};
    }
    return s;
  }

  void Give(Slot s) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdleSlots) {
      idle_.push_back(s);
      return;
    }
    Destroy(s);
  }

  CURLSH* share() const { return share_; }

 private:
  static void Destroy(Slot& s) {
    if (s.easy != nullptr) curl_easy_cleanup(s.easy);
    if (s.multi != nullptr) curl_multi_cleanup(s.multi);
    s = Slot{};
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Pool*>(self)->LockFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Pool*>(self)->LockFor(data).unlock();
  }
  std::mutex& LockFor(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return locks_[i < CURL_LOCK_DATA_LAST ? i : 0];
  }

  std::mutex mu_;
  std::vector<Slot> idle_;
  CURLSH* share_ = nullptr;
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

bool HasCrLf(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' ||
                        s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// The state of one transfer, from the moment it is set up until its reply
// body is closed. The libcurl callbacks write into it; only the thread that
// calls RoundTrip and then the body's Read touches it.
class Transfer {
 public:
  Transfer(std::shared_ptr<Pool> pool, Request req,
           std::optional<ProxyChoice> proxy)
      : pool_(std::move(pool)),
        req_(std::move(req)),
        proxy_(std::move(proxy)) {}
  ~Transfer() { (void)Finish(); }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // `store` is the CA store for an https URL or an https proxy, null when
  // neither is https. Its hashed folder, when it has one, is all that the
  // first try trusts, unless `with_bundle` asks for the bundle at once.
  Error Start(const TransportOptions& options, const TrustStore* store,
              bool with_bundle);
  // Runs the transfer until the reply's head is complete (or it ended),
  // trying once more with the store's bundle when the folder did not know
  // the issuer of a certificate.
  Error AwaitHead();
  // Whether the store's bundle had to be read for this transfer.
  bool RetriedWithBundle() const { return retried_with_bundle_; }
  Result<size_t> Read(char* buf, size_t n);
  // Ends the transfer (aborting it when unfinished), gives the slot back and
  // closes the request body.
  Error Finish();

  Response TakeHead();

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  static size_t OnRead(char* buf, size_t size, size_t n, void* self);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t,
                        curl_off_t);

  bool Cancelled() const { return req_.cancel && req_.cancel->load(); }
  // One round of work: let libcurl move data, then wait a little for the
  // sockets when nothing is ready. Sets done_ when the transfer ended, also
  // when it stalled.
  void Step();
  void WorkOnce();
  Error Fail(std::string_view what) const {
    return Error::Msg(req_.method + " \"" + ShownUrl(req_.url) +
                      "\": " + MaskUserinfo(what));
  }
  // The failure as the proxy's, naming it and the variable that named it.
  Error ProxyFail(std::string_view what) const {
    return Fail("the proxy " + proxy_->url + " (from " + proxy_->variable +
                ") failed: " + std::string(what));
  }
  // Whether a failure of libcurl's `result_` happened at the proxy rather
  // than at the peer behind it.
  bool FailedAtProxy() const;
  Error TransferError() const;
  // Points the handle at the store: the hashed folder always, the bundle
  // only while with_bundle_ is set.
  void SetTrust();
  // Whether the transfer failed in a TLS handshake (the peer's or an https
  // proxy's) for want of the certificate's issuer, before anything of the
  // request went out.
  bool IssuerUnknownBeforeRequest() const;
  // Starts the transfer anew with the bundle trusted as well; false when
  // that is not the way out of its failure or the handle would not start.
  bool RetryWithBundle();
  size_t Buffered() const { return buf_.size() - pos_; }
  uint64_t Moved() const {
    return head_bytes_ + body_bytes_ + sent_bytes_ + progress_bytes_;
  }

  std::shared_ptr<Pool> pool_;
  Request req_;
  std::optional<ProxyChoice> proxy_;
  const TrustStore* store_ = nullptr;
  bool with_bundle_ = false;
  bool retried_with_bundle_ = false;
  Slot slot_;
  bool added_ = false;
  curl_slist* headers_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};

  // The reply's head as it arrives.
  int status_ = 0;
  std::string reason_;
  Header header_;
  std::string last_name_;
  bool head_done_ = false;

  std::string buf_;
  size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool cancelled_ = false;
  CURLcode result_ = CURLE_OK;

  // Stall detection: bytes seen so far, and how long the transfer has been
  // waiting without any of them moving.
  std::chrono::milliseconds stall_limit_{0};
  std::string host_;
  uint64_t head_bytes_ = 0;
  uint64_t body_bytes_ = 0;
  uint64_t sent_bytes_ = 0;
  uint64_t progress_bytes_ = 0;
  std::chrono::steady_clock::duration idle_{};
  bool stalled_ = false;
  // The reply head must be complete within this much of the request having
  // been sent; 0: no limit.
  std::chrono::milliseconds head_limit_{0};
  std::optional<std::chrono::steady_clock::time_point> sent_at_;
  bool head_late_ = false;
  Error body_error_;  // a failed read of the request body
};

Error Transfer::Start(const TransportOptions& options, const TrustStore* store,
                      bool with_bundle) {
  if (!req_.body) req_.content_length = 0;
  for (const auto& [name, values] : req_.header.fields()) {
    if (HasCrLf(name))
      return Fail("invalid header field name \"" + name + "\"");
    for (const std::string& v : values) {
      if (HasCrLf(v)) {
        return Fail("invalid header field value for \"" + name + "\"");
      }
    }
  }
  auto url = ParseUrl(req_.url);
  if (!url.ok()) return Fail(url.err.Text());
  stall_limit_ = options.stall_limit;
  head_limit_ = options.stall_limit / 2;
  host_ = url.value.host;
  if (!req_.body) sent_at_ = std::chrono::steady_clock::now();

  slot_ = pool_->Take();
  if (slot_.easy == nullptr) return Fail("out of memory");
  CURL* e = slot_.easy;

  curl_easy_setopt(e, CURLOPT_URL, req_.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // HTTP/1.1 only: the self-contained build carries no HTTP/2 library.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (pool_->share() != nullptr) {
    curl_easy_setopt(e, CURLOPT_SHARE, pool_->share());
  }
  store_ = store;
  with_bundle_ = store != nullptr && (with_bundle || store->ca_dir.empty());
  if (store != nullptr) SetTrust();
  // Always explicit, so that libcurl never reads a proxy variable of the
  // process: the run's variables chose already.
  if (!req_.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, req_.unix_socket.c_str());
  }
  if (proxy_ && req_.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_PROXY, proxy_->url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  }
  // No decoder is ever set up: a reply in an encoding is refused instead
  // (see TakeHead), and the self-contained build has none for most.
  curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(e, CURLOPT_TRANSFER_ENCODING, 0L);

  // libcurl bounds only the connection phase as a whole; for https that
  // phase ends with the TLS handshake, so the handshake's allowance is added
  // to the connect allowance (or stands alone when there is none).
  auto connect = options.connect_timeout;
  if (url.value.scheme == "https") connect += options.tls_handshake_timeout;
  if (connect.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(connect.count()));
  }
  if (options.keep_alive.count() > 0) {
    long secs = static_cast<long>(options.keep_alive.count());
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (req_.timeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(req_.timeout.count()));
  }

  const std::string& m = req_.method;
  const bool sends_body = (req_.body != nullptr && req_.content_length != 0) ||
                          m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    if (req_.body) {
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::OnRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      // -1 makes libcurl send the body chunked.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(req_.content_length));
    } else {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    }
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (m != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }

  // The caller's header fields exactly; libcurl's own defaults (Accept, a
  // form Content-Type on POST, Expect: 100-continue) are removed unless the
  // caller set them. Framing is the transport's business.
  auto append = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (next != nullptr) headers_ = next;
    return next != nullptr;
  };
  bool ok = true;
  for (const auto& [name, values] : req_.header.fields()) {
    if (name == "Content-Length" || name == "Transfer-Encoding") continue;
    for (const std::string& v : values) {
      ok &= append(v.empty() ? name + ";" : name + ": " + v);
    }
  }
  for (const char* name : {"Accept", "Content-Type", "Expect"}) {
    if (!req_.header.Has(name)) ok &= append(std::string(name) + ":");
  }
  if (!req_.header.Has("Accept-Encoding")) {
    ok &= append("Accept-Encoding: identity");
  }
  if (!ok) return Fail("out of memory");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);

  if (curl_multi_add_handle(slot_.multi, e) != CURLM_OK) {
    return Fail("cannot start the transfer");
  }
  added_ = true;
  return Error();
}

void Transfer::SetTrust() {
  // All four set every time: libcurl's compiled-in defaults are Debian's
  // paths, which a self-contained binary cannot count on, and a default
  // bundle is parsed whole (every certificate and key decoded) at each
  // handshake, where a hashed folder yields only the issuers a chain names.
  // An https proxy is checked against the same store as the peer.
  CURL* e = slot_.easy;
  const char* file = with_bundle_ && !store_->ca_file.empty()
                         ? store_->ca_file.c_str()
                         : nullptr;
  const char* dir = store_->ca_dir.empty() ? nullptr : store_->ca_dir.c_str();
  curl_easy_setopt(e, CURLOPT_CAINFO, file);
  curl_easy_setopt(e, CURLOPT_CAPATH, dir);
  curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, file);
  curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, dir);
}

bool Transfer::IssuerUnknownBeforeRequest() const {
  // A certificate is checked in the handshake, which libcurl completes
  // before it writes the request; through a proxy's tunnel the only bytes
  // before it are the CONNECT's, which are not the request's.
  if (result_ != CURLE_PEER_FAILED_VERIFICATION || cancelled_ || stalled_ ||
      head_late_ || sent_bytes_ != 0 || head_bytes_ != 0 || body_bytes_ != 0) {
    return false;
  }
  auto issuer_unknown = [](long verdict) {
    switch (verdict) {
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return true;
      default:
        return false;
    }
  };
  long peer = X509_V_OK;
  long proxy = X509_V_OK;
  curl_easy_getinfo(slot_.easy, CURLINFO_SSL_VERIFYRESULT, &peer);
  curl_easy_getinfo(slot_.easy, CURLINFO_PROXY_SSL_VERIFYRESULT, &proxy);
  return issuer_unknown(peer) || issuer_unknown(proxy);
}

bool Transfer::RetryWithBundle() {
  if (with_bundle_ || store_ == nullptr || store_->ca_file.empty() ||
      !IssuerUnknownBeforeRequest()) {
    return false;
  }
  // The failed handshake closed its connection; the handle starts over
  // with the same request, whose body has not been read yet.
  curl_multi_remove_handle(slot_.multi, slot_.easy);
  added_ = false;
  with_bundle_ = true;
  SetTrust();
  if (curl_multi_add_handle(slot_.multi, slot_.easy) != CURLM_OK) return false;
  added_ = true;
  retried_with_bundle_ = true;
  done_ = false;
  result_ = CURLE_OK;
  errbuf_[0] = '\0';
  status_ = 0;
  reason_.clear();
  header_ = Header();
  last_name_.clear();
  progress_bytes_ = 0;
  idle_ = {};
  if (!req_.body) sent_at_ = std::chrono::steady_clock::now();
  return true;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::string_view line(data, size * n);
  t->head_bytes_ += line.size();
  if (t->head_done_) return line.size();  // trailers
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line starts a new head (after a 1xx reply).
    t->header_ = Header();
    t->last_name_.clear();
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? std::string()
                                                    : Trim(line.substr(sp + 1));
    t->status_ = std::atoi(rest.substr(0, 3).c_str());
    t->reason_ = rest.size() > 3 ? Trim(std::string_view(rest).substr(3)) : "";
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    if (t->status_ >= 200) t->head_done_ = true;
    return line.size();
  }
  if (line.empty()) return 0;
  if ((line[0] == ' ' || line[0] == '\t') && !t->last_name_.empty()) {
    // A folded continuation of the previous field.
    auto values = t->header_.Values(t->last_name_);
    if (!values.empty()) {
      values.back() += ' ';
      values.back() += Trim(line);
      t->header_.Del(t->last_name_);
      for (auto& v : values) t->header_.Add(t->last_name_, std::move(v));
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  t->last_name_ = Header::Canonical(Trim(line.substr(0, colon)));
  t->header_.Add(t->last_name_, Trim(line.substr(colon + 1)));
  return line.size();
}

size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->Buffered() >= kMaxBuffered) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->pos_ != 0 && t->pos_ == t->buf_.size()) {
    t->buf_.clear();
    t->pos_ = 0;
  }
  t->head_done_ = true;
  t->body_bytes_ += size * n;
  t->buf_.append(data, size * n);
  return size * n;
}

size_t Transfer::OnRead(char* buf, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  if (t->Cancelled()) return CURL_READFUNC_ABORT;
  auto got = t->req_.body->Read(buf, size * n);
  if (!got.ok()) {
    t->body_error_ = got.err;
    return CURL_READFUNC_ABORT;
  }
  t->sent_bytes_ += got.value;
  if (got.value == 0 && size * n != 0 && !t->sent_at_) {
    t->sent_at_ = std::chrono::steady_clock::now();
  }
  return got.value;
}

int Transfer::OnProgress(void* self, curl_off_t, curl_off_t dlnow, curl_off_t,
                         curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  t->progress_bytes_ =
      static_cast<uint64_t>(dlnow) + static_cast<uint64_t>(ulnow);
  return t->Cancelled() ? 1 : 0;
}

void Transfer::Step() {
  if (Cancelled()) {
    cancelled_ = true;
    done_ = true;
    return;
  }
  if (paused_ && Buffered() == 0) {
    paused_ = false;
    curl_easy_pause(slot_.easy, CURLPAUSE_CONT);
  }
  // Only time spent here, driving the transfer, can be the peer's silence;
  // time the caller spends between reads is not.
  const auto started = std::chrono::steady_clock::now();
  const uint64_t moved_before = Moved();
  WorkOnce();
  if (Moved() != moved_before) {
    idle_ = {};
  } else {
    idle_ += std::chrono::steady_clock::now() - started;
  }
  if (!done_ && stall_limit_.count() > 0 && idle_ >= stall_limit_) {
    stalled_ = true;
    done_ = true;
  }
  // A head that trickles in keeps the stall clock at zero, yet must not
  // hold a command for ever.
  if (!done_ && !head_done_ && head_limit_.count() > 0 && sent_at_ &&
      std::chrono::steady_clock::now() - *sent_at_ >= head_limit_) {
    head_late_ = true;
    done_ = true;
  }
}

void Transfer::WorkOnce() {
  int running = 0;
  CURLMcode mc = curl_multi_perform(slot_.multi, &running);
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(slot_.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
  if (mc != CURLM_OK && !done_) {
    done_ = true;
    result_ = CURLE_FAILED_INIT;
    std::snprintf(errbuf_, sizeof errbuf_, "%s", curl_multi_strerror(mc));
  }
  if (done_ || Buffered() != 0 || (head_done_ && paused_)) return;
  curl_multi_poll(slot_.multi, nullptr, 0, kPollMs, nullptr);
}

Error Transfer::TransferError() const {
  if (cancelled_ || (result_ == CURLE_ABORTED_BY_CALLBACK && Cancelled())) {
    return Fail("request cancelled");
  }
  if (stalled_) {
    return Error::Make<TimeoutError>(Fail("no data moved to or from " + host_ +
                                          " for " + Span(stall_limit_) +
                                          "; the connection stalled")
                                         .Text());
  }
  if (head_late_) {
    return Error::Make<TimeoutError>(
        Fail("the reply head from " + host_ + " was not complete " +
             Span(head_limit_) +
             " after the request was sent; the peer is too slow")
            .Text());
  }
  if (result_ == CURLE_OK) return Error();
  if (body_error_) return Fail(body_error_.Text());
  const std::string what =
      errbuf_[0] != '\0' ? errbuf_ : curl_easy_strerror(result_);
  if (proxy_ && FailedAtProxy()) {
    Error err = ProxyFail(what);
    if (result_ == CURLE_COULDNT_CONNECT ||
        result_ == CURLE_COULDNT_RESOLVE_PROXY) {
      return Error::Make<ConnectError>(err.Text());
    }
    if (result_ == CURLE_OPERATION_TIMEDOUT) {
      return Error::Make<TimeoutError>(err.Text());
    }
    return err;
  }
  const size_t line = req_.method.size() + req_.url.size() + 11;
  const std::string too_long =
      ", most likely because the request line is " + std::to_string(line) +
      " bytes long (servers commonly take " +
      std::to_string(kCommonHeadLimit / 1024) + " KiB)";
  if (result_ == CURLE_GOT_NOTHING) {
    std::string why = "the server closed the connection without a reply";
    if (line > kCommonHeadLimit) why += too_long;
    return Fail(why);
  }
  // A server that drops a head it will not take, with the rest of it still
  // unread, resets the connection instead of closing it: the same cause.
  long head_bytes = 0;
  curl_easy_getinfo(slot_.easy, CURLINFO_HEADER_SIZE, &head_bytes);
  if ((result_ == CURLE_RECV_ERROR || result_ == CURLE_SEND_ERROR) &&
      head_bytes == 0 && line > kCommonHeadLimit) {
    return Fail(what + too_long);
  }
  Error err = Fail(what);
  if (result_ == CURLE_OPERATION_TIMEDOUT) {
    return Error::Make<TimeoutError>(err.Text());
  }
  if (result_ == CURLE_COULDNT_CONNECT ||
      result_ == CURLE_COULDNT_RESOLVE_HOST) {
    return Error::Make<ConnectError>(err.Text());
  }
  return err;
}

bool Transfer::FailedAtProxy() const {
  switch (result_) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return true;
    case CURLE_COULDNT_CONNECT:
      // Through a proxy the only connection the tool makes is the proxy's.
      return true;
    default:
      break;
  }
  long connect_code = 0;
  curl_easy_getinfo(slot_.easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
  // A tunnel the proxy refused.
  if (connect_code >= 300) return true;
  // A TLS failure before any tunnel stood was the proxy's handshake; with
  // an https peer behind an established tunnel it is the peer's.
  const bool proxy_tls = AsciiLower(proxy_->url).rfind("https://", 0) == 0;
  const bool tunnel_up = connect_code >= 200 && connect_code < 300;
  switch (result_) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return proxy_tls && !tunnel_up;
    default:
      return false;
  }
}

Error Transfer::AwaitHead() {
  while (!head_done_ && !done_) Step();
  if (done_ && !head_done_ && RetryWithBundle()) {
    while (!head_done_ && !done_) Step();
  }
  // A complete head is a reply, whatever befell the transfer after it in the
  // same round of work: the body's reader sees that.
  if (done_ && !head_done_) {
    if (Error err = TransferError()) return err;
  }
  if (status_ == 0) {
    long code = 0;
    curl_easy_getinfo(slot_.easy, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
  }
  if (status_ < 100) return Fail("malformed HTTP response");
  if (proxy_ && status_ == 407) {
    return ProxyFail("it asks for credentials (407 " + StatusText(407) +
                     "); put them in the proxy URL");
  }
  // Nothing asked for an encoding; a reply in one cannot be read as sent.
  const std::string encoding =
      AsciiLower(Trim(header_.Get("Content-Encoding")));
  if (!encoding.empty() && encoding != "identity" && req_.method != "HEAD" &&
      status_ != 204 && status_ != 304) {
    return Fail("the reply is encoded (Content-Encoding: " + encoding +
                ") though only identity was accepted");
  }
  return Error();
}

Response Transfer::TakeHead() {
  Response r;
  r.status_code = status_;
  r.reason = reason_.empty() ? StatusText(status_) : reason_;
  r.header = std::move(header_);
  // As the wire tells it, except where the status or the method rules out a
  // body: then the length is 0, whatever a header says.
  if (status_ / 100 == 1 || status_ == 204 || status_ == 304) {
    r.content_length = 0;
  } else {
    std::string te = r.header.Get("Transfer-Encoding");
    std::string cl = r.header.Get("Content-Length");
    bool chunked = !te.empty() && te != "identity";
    if (!chunked && !cl.empty() &&
        cl.find_first_not_of("0123456789") == std::string::npos &&
        cl.size() <= 18) {
      r.content_length = std::stoll(cl);
    }
  }
  return r;
}

Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (Buffered() == 0 && !done_) Step();
  size_t k = std::min(n, Buffered());
  if (k != 0) {
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  if (Error err = TransferError()) return err;
  return size_t{0};
}

Error Transfer::Finish() {
  if (added_) {
    if (!done_ && !paused_) {
      // The rest of the reply may already be here: then the transfer can
      // complete and its connection stay open for the next request.
      int running = 0;
      curl_multi_perform(slot_.multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(slot_.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) done_ = true;
      }
    }
    // Removing an unfinished transfer aborts it and closes its connection.
    curl_multi_remove_handle(slot_.multi, slot_.easy);
    added_ = false;
  }
  if (slot_.easy != nullptr) {
    // The handle keeps pointers into this transfer; drop them before the
    // slot can be taken by another one.
    curl_easy_reset(slot_.easy);
    pool_->Give(slot_);
    slot_ = Slot{};
  }
  if (headers_ != nullptr) {
    curl_slist_free_all(headers_);
    headers_ = nullptr;
  }
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = 0;
  Error err;
  if (req_.body) {
    err = req_.body->Close();
    req_.body.reset();
  }
  return err;
}

class CurlBody : public Body {
 public:
  explicit CurlBody(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~CurlBody() override { (void)Close(); }

  Result<size_t> Read(char* buf, size_t n) override {
    if (!t_) return Error::Msg("read on a closed reply body");
    return t_->Read(buf, n);
  }
  Error Close() override {
    if (!t_) return Error();
    Error err = t_->Finish();
    t_.reset();
    return err;
  }

 private:
  std::unique_ptr<Transfer> t_;
};

class CurlTransport : public RoundTripper {
 public:
  explicit CurlTransport(TransportOptions options)
      : options_(std::move(options)), pool_(std::make_shared<Pool>()) {}

  Result<Response> RoundTrip(Request req) override {
    auto fail = [&req](const std::string& what) -> Error {
      if (req.body) (void)req.body->Close();
      return Error::Msg(req.method + " \"" + ShownUrl(req.url) +
                        "\": " + MaskUserinfo(what));
    };
    std::optional<ProxyChoice> proxy;
    if (req.unix_socket.empty()) {
      Result<Url> url = ParseUrl(req.url);
      if (url.ok()) {
        proxy = ChooseProxy(options_.environ, url.value.scheme, url.value.host);
      }
    }
    if (proxy) {
      if (std::string fault = ProxyUrlFault(proxy->url); !fault.empty()) {
        return fail("the proxy " + proxy->url + " (from " + proxy->variable +
                    ") cannot be used: " + fault);
      }
    }
    const TrustStore* store = nullptr;
    const bool https_proxy =
        proxy && AsciiLower(proxy->url).rfind("https://", 0) == 0;
    if (IsHttpsUrl(req.url) || https_proxy) {
      const Result<TrustStore>& chosen = Store();
      if (!chosen.ok()) return fail(chosen.err.Text());
      store = &chosen.value;
    }
    auto t =
        std::make_unique<Transfer>(pool_, std::move(req), std::move(proxy));
    if (Error err = t->Start(options_, store, bundle_needed_.load())) {
      return err;
    }
    Error head_err = t->AwaitHead();
    // Once a peer of the run needed the bundle, later transfers trust it
    // from the start, so that they can take that peer's open connection
    // (libcurl reuses only a connection checked against the same files).
    if (t->RetriedWithBundle()) bundle_needed_.store(true);
    if (head_err) return head_err;
    Response r = t->TakeHead();
    r.body = std::make_unique<CurlBody>(std::move(t));
    return r;
  }

 private:
  // Chosen at the first https request, so that a command that speaks only
  // http never looks at the machine's certificates.
  const Result<TrustStore>& Store() {
    std::call_once(store_once_, [this] {
      const vorn::Environ& environ = options_.environ;
      // The looked-up values live in `values` until the choice is made.
      std::vector<std::string> values;
      values.reserve(2);
      store_ = ChooseTrustStore([&](const char* name) -> const char* {
        std::optional<std::string> v = environ.Get(name);
        if (!v) return nullptr;
        values.push_back(std::move(*v));
        return values.back().c_str();
      });
    });
    return store_;
  }

  TransportOptions options_;
  std::shared_ptr<Pool> pool_;
  std::once_flag store_once_;
  Result<TrustStore> store_;
  std::atomic<bool> bundle_needed_{false};
};

}  // namespace

RoundTripperPtr NewCurlTransport(TransportOptions options) {
  InitCurlOnce();
  const TraceLevel trace = options.trace;
  std::ostream* trace_out = options.trace_out;
  return NewTracingTransport(
      std::make_shared<CurlTransport>(std::move(options)), trace, trace_out);
}

std::chrono::milliseconds StallLimitOf(const vorn::Environ& environ) {
  const std::string text = environ.GetOrEmpty("VORNADM_STALL_SECONDS");
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return kStallLimit;
  }
  return std::chrono::seconds(std::atol(text.c_str()));
}

}  // namespace vorn::http
