// What every service unit of vorn-local shares: the configuration, the
// context handed to each unit's route table, reply helpers and the small
// pieces of randomness and time the services use.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "local/store.h"
#include "settings/local_hosts.h"

namespace vorn::local {

/// The loopback address and base paths of the tool's local host table.
inline constexpr const char* kLoopback = settings::kLoopbackHost;
inline constexpr const char* kHubBase = settings::kLocalHubPath;
inline constexpr const char* kLogBase = settings::kLocalLogPath;

/// The services' clock: the system clock moved by an offset, so that tests
/// can let token lifetimes and deadlines pass without waiting. Safe to read
/// and move from any thread.
class Clock {
 public:
  /// Seconds and nanoseconds since the Unix epoch.
  int64_t Seconds() const;
  int64_t Nanos() const;
  /// Moves the clock by `seconds` (negative: back); returns the offset now.
  int64_t Advance(int64_t seconds);

 private:
  std::atomic<int64_t> offset_seconds_{0};
};

struct Config {
  /// Lifetime of issued access tokens, in seconds.
  int64_t token_lifetime = 3600;
  /// host:port of the image registry named in push replies.
  std::string registry = "127.0.0.1:5000";
  /// Registry password handed out with every push (the registry's account
  /// for the tool must accept it).
  std::string registry_token;
  /// Whether the account service takes POST /vorn-local/clock, which moves
  /// the services' clock (for tests only).
  bool clock_control = false;
};

class Builder;
class Supervisor;

/// Handed by reference to every unit; lives as long as the servers.
struct Context {
  Store* store = nullptr;
  Config config;
  /// The ports the services listen on; set before the servers start.
  settings::LocalPorts ports;
  Clock clock;
  /// Runs builds in the background; set before the servers start.
  Builder* builder = nullptr;
  /// Keeps the instances running; set before the servers start.
  Supervisor* supervisor = nullptr;
};

/// Replies {"error": text} with Content-Type application/json.
void ReplyError(httplib::Response& res, int status, std::string_view text);
/// Replies 500 "db access error, try again later." to a request that met
/// store error `err`, and writes `err` as one line to standard error: a
/// failing store is never answered as if it held nothing.
void ReplyStoreError(httplib::Response& res, const vorn::Error& err);
/// Writes "vorn-local: store: <err>" as one line to standard error, for
/// the store errors of work that has no request to answer.
void LogStoreError(const vorn::Error& err);

/// For a handler's store calls: true, after ReplyStoreError, when `r` holds
/// an error; false (nothing replied) when its value may be used.
template <class T>
bool StoreFailed(httplib::Response& res, const vorn::Result<T>& r) {
  if (r.ok()) return false;
  ReplyStoreError(res, r.err);
  return true;
}
/// Replies `body` serialised, Content-Type application/json, status 200.
void ReplyJson(httplib::Response& res, const nlohmann::json& body);

/// `n` random bytes from the system's generator, as 2n lowercase hex digits.
std::string RandomHex(size_t n);
/// `n` random characters out of [A-Za-z0-9].
std::string RandomAlnum(size_t n);

/// "2006-01-02 15:04:05" in UTC.
std::string FormatUtc(int64_t seconds);

/// Parses a whole decimal integer (optional sign); false on anything else.
bool ParseInt(std::string_view s, int64_t* out);

/// Bodies longer than this are refused unread, except by the upload service.
inline constexpr size_t kMaxBody = size_t{1} << 20;
/// The upload service's limit: a source archive and its form.
inline constexpr size_t kMaxUploadBody = size_t{1} << 30;

/// What a server checks in a request's head, before any of its body is read.
struct Admission {
  /// Largest body taken, in bytes; a longer one is refused with 413.
  size_t max_body = kMaxBody;
  /// Whether requests for a (decoded) path need an account's credential;
  /// without one that passes CredentialFromHead they get 401 "bad token".
  /// Null: no path does.
  std::function<bool(const std::string& path)> needs_account;
};

/// Common server set-up: a JSON reply for unknown routes and for handler
/// exceptions, a refusal of paths whose escapes would hide a "/" inside one
/// segment (the routes match the decoded path), and the checks of
/// `admission`. A request refused from its head is answered at once with
/// "Connection: close", its body never read. `ctx` must outlive the server.
void PrepareServer(httplib::Server& server, Context& ctx, Admission admission);

}  // namespace vorn::local
