#include "docker/docker.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/shown_text.h"
#include "http/trace.h"
#include "http/url.h"
#include "json/parse.h"

namespace vorn::docker {
namespace {

using Clock = std::chrono::steady_clock;

// Engine error bodies are a sentence; more than this is not worth showing.
constexpr size_t kMaxErrorBody = 64 * 1024;
// The engine's list filter by name went away in 1.41; the reference filter
// came in 1.24.
constexpr std::pair<int, int> kLastNameFilter{1, 40};
constexpr std::pair<int, int> kFirstReferenceFilter{1, 24};

// "1.20" -> {1, 20}; {-1, -1} when unreadable.
std::pair<int, int> ParseVersion(std::string_view v) {
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return {-1, -1};
  int major = 0;
  int minor = 0;
  auto a = std::from_chars(v.data(), v.data() + dot, major);
  auto b = std::from_chars(v.data() + dot + 1, v.data() + v.size(), minor);
  if (a.ec != std::errc() || a.ptr != v.data() + dot || b.ec != std::errc() ||
      b.ptr != v.data() + v.size() || dot == 0 || dot + 1 == v.size()) {
    return {-1, -1};
  }
  return {major, minor};
}

// Image names and IDs go into the path as they are, "/" and ":" included
// (the engine's routes take the rest of the path as the name); only bytes
// that cannot stand in a path are escaped.
std::string EscapeName(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || std::string_view("-_.~/:@").find(static_cast<char>(
                               c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool Ok(int status) { return status >= 200 && status < 300; }

// Reads at most `limit` bytes of `body`.
std::string ReadSome(http::Reader& body, size_t limit) {
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    auto got = body.Read(buf, sizeof buf);
    if (!got.ok() || got.value == 0) break;
    out.append(buf, got.value);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

// The text of one progress message, or "" when it has nothing to show.
std::string MessageLine(const nlohmann::json& m) {
  auto text = [&m](const char* key) -> std::string {
    auto it = m.find(key);
    return it != m.end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string stream = text("stream");
  if (!stream.empty()) {
    if (stream.back() == '\n') stream.pop_back();
    return stream;
  }
  std::string id = text("id");
  std::string status = text("status");
  std::string progress = text("progress");
  if (status.empty() && progress.empty()) return "";
  std::string line = id.empty() ? "" : id + ": ";
  line += status;
  if (!progress.empty()) line += (status.empty() ? "" : " ") + progress;
  return line;
}

// The error a message carries, or "" when it carries none.
std::string MessageError(const nlohmann::json& m) {
  auto detail = m.find("errorDetail");
  if (detail != m.end() && detail->is_object()) {
    auto msg = detail->find("message");
    if (msg != detail->end() && msg->is_string() &&
        !msg->get<std::string>().empty()) {
      return msg->get<std::string>();
    }
  }
  auto err = m.find("error");
  if (err != m.end() && err->is_string()) return err->get<std::string>();
  if (err != m.end() && !err->is_null()) return err->dump();
  return "";
}

// Whether `err` is the end of a request limited by `deadline`: the
// transport's time-out, or any failure once the deadline has passed.
bool Expired(const Error& err, Clock::time_point deadline) {
  return err.As<http::TimeoutError>() != nullptr || Clock::now() >= deadline;
}

// Progress messages nest three levels at most. Deeper values are refused
// before they are decoded: the error member of a message is written out
// again by a recursive serialiser, which a few hundred thousand levels
// would run out of stack. The limit is that of the engine's own decoder.
constexpr int kMaxProgressDepth = 10000;

// Finds where one JSON value ends in a stream of values, fed as the bytes
// arrive; its state survives between feeds, so every byte is looked at once.
// Only objects and arrays are expected; a scalar runs to the next white
// space. A value nested deeper than kMaxProgressDepth ends the scan at the
// opening that goes too deep, with too_deep() set.
class ValueScanner {
 public:
  /// Scans buf[from, buf.size()) and returns the offset just past the value,
  /// or npos when it is not complete yet (call again with more bytes and the
  /// offset where this call stopped, scanned()).
  size_t Feed(const std::string& buf, size_t from) {
    for (size_t i = from; i < buf.size(); ++i) {
      scanned_ = i + 1;
      char c = buf[i];
      if (!started_) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        started_ = true;
      }
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) return Done(i + 1);
        }
        continue;
      }
      if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        if (++depth_ > kMaxProgressDepth) {
          too_deep_ = true;
          return i + 1;
        }
      } else if (c == '}' || c == ']') {
        if (--depth_ <= 0) return Done(i + 1);
      } else if (depth_ == 0 && std::isspace(static_cast<unsigned char>(c))) {
        return Done(i);
      }
    }
    return std::string::npos;
  }
  size_t scanned() const { return scanned_; }
  bool too_deep() const { return too_deep_; }
  /// Makes the offsets relative to a buffer whose first `n` bytes were cut.
  void Shift(size_t n) { scanned_ -= n; }

 private:
  size_t Done(size_t end) {
    *this = ValueScanner();
    scanned_ = end;
    return end;
  }

  int depth_ = 0;
  bool in_string_ = false;
  bool escape_ = false;
  bool started_ = false;
  bool too_deep_ = false;
  size_t scanned_ = 0;
};

// Progress messages are a few hundred bytes; anything far longer is not a
// message of the engine's, and is refused before it fills the memory.
constexpr size_t kMaxProgressMessage = size_t{1} << 20;

}  // namespace

Result<Endpoint> ParseHost(std::string_view host) {
  auto bad = [host] {
    return Error::Msg("unsupported Docker host \"" + std::string(host) +
                      "\": want unix:///path or tcp://host:port");
  };
  constexpr std::string_view kUnix = "unix://";
  constexpr std::string_view kTcp = "tcp://";
  if (host.substr(0, kUnix.size()) == kUnix) {
    std::string path(host.substr(kUnix.size()));
    if (path.empty() || path.front() != '/') return bad();
    return Endpoint{"http://localhost", path, std::string(host)};
  }
  if (host.substr(0, kTcp.size()) == kTcp) {
    std::string_view rest = host.substr(kTcp.size());
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos || colon == 0 ||
        colon + 1 == rest.size() ||
        rest.substr(colon + 1).find_first_not_of("0123456789") !=
            std::string_view::npos ||
        rest.find_first_of("/?#@ ") != std::string_view::npos) {
      return bad();
    }
    return Endpoint{"http://" + std::string(rest), "", std::string(host)};
  }
  return bad();
}

std::string ChooseApiVersion(std::string_view min_version) {
  std::pair<int, int> min = ParseVersion(min_version);
  if (min.first < 0 || min <= ParseVersion(kPreferredApiVersion)) {
    return kPreferredApiVersion;
  }
  return std::string(min_version);
}

RepoTag SplitRepoTag(std::string_view reference) {
  size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos ||
      reference.find('/', colon) != std::string_view::npos) {
    return {std::string(reference), ""};
  }
  return {std::string(reference.substr(0, colon)),
          std::string(reference.substr(colon + 1))};
}

Result<Client> Client::New(std::string_view host,
                           http::RoundTripperPtr transport,
                           http::RunControlPtr run) {
  Result<Endpoint> ep = ParseHost(host.empty() ? kDefaultHost : host);
  if (!ep.ok()) return ep.err;
  if (!run) run = std::make_shared<http::RunControl>();
  return Client(std::move(ep.value), std::move(run), std::move(transport));
}

Result<http::Response> Client::Send(std::string method, std::string path,
                                    http::Header header, Deadline deadline,
                                    bool versioned) {
  if (!transport_) return Error::Msg("no Docker engine connected");
  if (run_) {
    const std::chrono::milliseconds run_left = run_->Left();
    if (run_left.count() > 0) {
      const Deadline by_run = Clock::now() + run_left;
      if (deadline == Deadline{} || by_run < deadline) deadline = by_run;
    }
  }
  if (versioned) {
    if (Error err = EnsureVersion(deadline)) return err;
    path = "/v" + api_version_ + path;
  }
  http::Request req;
  req.method = std::move(method);
  req.url = endpoint_.base_url + path;
  req.header = std::move(header);
  req.unix_socket = endpoint_.unix_socket;
  req.cancel = cancel_;
  // The transport's own time-out text varies; a request that timed out, or
  // failed once its deadline had passed, failed because of the deadline.
  const std::string expired =
      req.method + " \"" + req.url + "\": " + kDeadlineExceeded;
  if (deadline != Deadline{}) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Error::Msg(expired);
    req.timeout = left;
  }
  const std::string what = req.method + " \"" + req.url + "\"";
  Result<http::Response> r = transport_->RoundTrip(std::move(req));
  if (!r.ok() && deadline != Deadline{} && Expired(r.err, deadline)) {
    return Error::Msg(expired);
  }
  if (!r.ok() && r.err.As<http::ConnectError>() != nullptr) {
    return Error::Msg(what + ": " + Unreachable(r.err));
  }
  return r;
}

std::string Client::Unreachable(const Error& err) const {
  std::string why;
  if (!endpoint_.unix_socket.empty()) {
    // libcurl's text names "localhost port 80", which is only the Host
    // header of a socket connection: say what happened to the socket.
    why = ::access(endpoint_.unix_socket.c_str(), F_OK) != 0
              ? "there is no socket at that path"
              : "the socket refused the connection";
  } else {
    why = err.Text();
    const size_t at = why.find("\": ");
    if (at != std::string::npos) why = why.substr(at + 3);
  }
  return "the Docker Engine is not reachable at " + endpoint_.address + " (" +
         why + ")";
}

Result<nlohmann::json> Client::GetJson(const std::string& path,
                                       Deadline deadline, bool versioned,
                                       std::string_view what) {
  Result<http::Response> r =
      Send("GET", path, http::Header(), deadline, versioned);
  if (!r.ok()) return r.err;
  http::Response& reply = r.value;
  if (!Ok(reply.status_code)) {
    Error err = ReplyError(reply);
    (void)reply.body->Close();
    return err;
  }
  Result<std::string> body = http::ReadAll(*reply.body);
  (void)reply.body->Close();
  if (!body.ok()) {
    if (deadline != Deadline{} && Expired(body.err, deadline)) {
      // The address as Send asked for it, without the query.
      return Error::Msg("GET \"" + endpoint_.base_url +
                        (versioned ? "/v" + api_version_ : std::string()) +
                        path.substr(0, path.find('?')) +
                        "\": " + kDeadlineExceeded);
    }
    return body.err;
  }
  Result<nlohmann::json> parsed = vorn::json::Parse(body.value);
  if (!parsed.ok()) {
    return Error::Msg("cannot decode " + std::string(what) + ": " +
                      parsed.err.Text());
  }
  return parsed;
}

Error Client::EnsureVersion(Deadline deadline) {
  if (!api_version_.empty()) return Error();
  Result<nlohmann::json> j = GetJson("/version", deadline, /*versioned=*/false,
                                     "the Docker engine's version");
  if (!j.ok()) return j.err;
  std::string min;
  auto it = j.value.find("MinAPIVersion");
  if (it != j.value.end() && it->is_string()) min = it->get<std::string>();
  api_version_ = ChooseApiVersion(min);
  return Error();
}

Result<std::vector<ImageSummary>> Client::ListImages(
    std::string_view reference, std::chrono::milliseconds timeout) {
  const Deadline deadline = Clock::now() + timeout;
  if (Error err = EnsureVersion(deadline)) return err;
  std::pair<int, int> v = ParseVersion(api_version_);
  std::string query;
  if (v <= kLastNameFilter) {
    query = "filter=" + http::QueryEscape(reference);
  }
  if (v >= kFirstReferenceFilter) {
    nlohmann::json filters = {
        {"reference", nlohmann::json::array({std::string(reference)})}};
    query += (query.empty() ? "" : "&");
    query += "filters=" +
             http::QueryEscape(filters.dump(
                 -1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  Result<nlohmann::json> parsed = GetJson("/images/json?" + query, deadline,
                                          /*versioned=*/true, "the image list");
  if (!parsed.ok()) return parsed.err;
  std::vector<ImageSummary> images;
  try {
    const nlohmann::json& j = parsed.value;
    if (!j.is_array()) return Error::Msg("cannot decode the image list");
    for (const nlohmann::json& e : j) {
      ImageSummary s;
      if (e.contains("Id") && e["Id"].is_string()) s.Id = e["Id"];
      if (e.contains("RepoTags") && e["RepoTags"].is_array()) {
        for (const auto& t : e["RepoTags"]) {
          if (t.is_string()) s.RepoTags.push_back(t);
        }
      }
      images.push_back(std::move(s));
    }
  } catch (const nlohmann::json::exception& e) {
    return Error::Msg("cannot decode the image list: " + std::string(e.what()));
  }
  return images;
}

Error Client::TagImage(std::string_view source, std::string_view repository,
                       std::string_view tag) {
  std::string path = "/images/" + EscapeName(source) +
                     "/tag?repo=" + http::QueryEscape(repository) +
                     "&tag=" + http::QueryEscape(tag);
  Result<http::Response> r = Send("POST", path, http::Header(), Deadline{});
  if (!r.ok()) return r.err;
  Error err;
  if (!Ok(r.value.status_code)) err = ReplyError(r.value);
  (void)r.value.body->Close();
  return err;
}

Result<http::BodyPtr> Client::PushImage(std::string_view repository,
                                        std::string_view tag,
                                        std::string registry_auth,
                                        const CredentialHook& on_unauthorized) {
  std::string path = "/images/" + EscapeName(repository) + "/push";
  if (!tag.empty()) path += "?tag=" + http::QueryEscape(tag);
  for (int attempt = 0;; ++attempt) {
    http::Header header;
    header.Set("X-Registry-Auth", registry_auth);
    Result<http::Response> r = Send("POST", path, header, Deadline{});
    if (!r.ok()) return r.err;
    http::Response& reply = r.value;
    if (reply.status_code == 401 && attempt == 0 && on_unauthorized) {
      (void)reply.body->Close();
      Result<std::string> fresh = on_unauthorized();
      if (!fresh.ok()) return fresh.err;
      registry_auth = std::move(fresh.value);
      continue;
    }
    if (!Ok(reply.status_code)) {
      Error err = ReplyError(reply);
      (void)reply.body->Close();
      return err;
    }
    return std::move(reply.body);
  }
}

Error Client::RemoveImage(std::string_view name, bool force,
                          bool prune_children,
                          std::chrono::milliseconds timeout) {
  const Deadline deadline =
      timeout.count() > 0 ? Clock::now() + timeout : Deadline{};
  std::string path = "/images/" + EscapeName(name) +
                     "?force=" + (force ? "1" : "0") +
                     "&noprune=" + (prune_children ? "0" : "1");
  Result<http::Response> r = Send("DELETE", path, http::Header(), deadline);
  if (!r.ok()) return r.err;
  Error err;
  if (!Ok(r.value.status_code)) {
    err = ReplyError(r.value);
  } else {
    err = http::Drain(*r.value.body);
  }
  Error close = r.value.body->Close();
  return err ? err : close;
}

Client Client::WithCancel(http::CancelFlag cancel) const {
  Client copy = *this;
  copy.cancel_ = std::move(cancel);
  return copy;
}

Error ReplyError(http::Response& reply) {
  std::string body = reply.body ? ReadSome(*reply.body, kMaxErrorBody) : "";
  std::string msg;
  try {
    // Older API versions answer errors in plain text.
    Result<nlohmann::json> parsed = vorn::json::Parse(body);
    const nlohmann::json j = parsed.ok() ? parsed.value : nlohmann::json();
    if (j.is_object() && j.contains("message") && j["message"].is_string()) {
      msg = j["message"];
    }
  } catch (const nlohmann::json::exception&) {
    // A message member of another kind: the body's text is shown instead.
  }
  if (msg.empty()) {
    msg = body;
    while (!msg.empty() &&
           std::isspace(static_cast<unsigned char>(msg.back()))) {
      msg.pop_back();
    }
  }
  if (msg.empty()) msg = reply.Status();
  return Error::Msg("Error response from daemon: " + msg);
}

Error DisplayJSONMessagesStream(http::Reader& in, std::ostream& out) {
  std::string buf;
  size_t pos = 0;  // start of the message being read
  ValueScanner scanner;
  char chunk[4096];
  bool eof = false;
  while (true) {
    size_t end = scanner.Feed(buf, scanner.scanned());
    if (end == std::string::npos) {
      if (eof) {
        if (buf.find_first_not_of(" \t\r\n", pos) != std::string::npos) {
          return Error::Msg("unexpected EOF");
        }
        return Error();
      }
      if (buf.size() - pos > kMaxProgressMessage) {
        return Error::Msg("cannot decode a progress message: longer than " +
                          std::to_string(kMaxProgressMessage) + " bytes");
      }
      if (pos != 0) {
        buf.erase(0, pos);
        scanner.Shift(pos);
        pos = 0;
      }
      Result<size_t> got = in.Read(chunk, sizeof chunk);
      if (!got.ok()) return got.err;
      if (got.value == 0) {
        eof = true;
      } else {
        buf.append(chunk, got.value);
      }
      continue;
    }
    if (scanner.too_deep()) {
      return Error::Msg(
          "cannot decode a progress message: nested deeper than " +
          std::to_string(kMaxProgressDepth) + " levels");
    }
    std::string_view text(buf.data() + pos, end - pos);
    pos = end;
    nlohmann::json m;
    try {
      m = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
      return Error::Msg("cannot decode a progress message: " +
                        std::string(e.what()));
    }
    if (!m.is_object()) {
      return Error::Msg("cannot decode a progress message: a JSON " +
                        std::string(m.type_name()) + ", not an object");
    }
    if (std::string err = MessageError(m); !err.empty()) {
      return Error::Msg(err);
    }
    if (std::string line = MessageLine(m); !line.empty()) {
      // Every part of the line is the engine's (or the registry's) word.
      out << vorn::ShownText(std::move(line)) << '\n';
      out.flush();
    }
  }
}

}  // namespace vorn::docker
