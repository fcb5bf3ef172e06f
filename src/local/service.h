// What every service unit of vorn-local shares: the configuration, the
// context handed to each unit's route table, reply helpers and the small
// pieces of randomness and time the services use.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "local/store.h"

namespace vornlocal {

/// The fixed loopback addresses, the same ports as the tool's local table.
inline constexpr char kLoopback[] = "127.0.0.1";
inline constexpr int kAccountPort = 9100;
inline constexpr int kHubPort = 12500;
inline constexpr int kLogPort = 2237;
inline constexpr int kUploadPort = 11200;
inline constexpr char kHubBase[] = "/v1/vorn";
inline constexpr char kLogBase[] = "/vorn/log";

struct Config {
  /// Lifetime of issued access tokens, in seconds.
  int64_t token_lifetime = 3600;
  /// host:port of the image registry named in push replies.
  std::string registry = "127.0.0.1:5000";
  /// Registry password handed out with every push (the registry's account
  /// for the tool must accept it).
  std::string registry_token;
  /// Seconds a background build takes before its outcome is recorded.
  int64_t build_seconds = 1;
  /// Seconds between two heartbeat lines of a running instance.
  int64_t heartbeat_seconds = 30;
};

class Builder;

/// Handed by reference to every unit; lives as long as the servers.
struct Context {
  Store* store = nullptr;
  Config config;
  /// Runs builds in the background; set before the servers start.
  Builder* builder = nullptr;
};

/// Replies {"error": text} with Content-Type application/json.
void ReplyError(httplib::Response& res, int status, std::string_view text);
/// Replies `body` serialised, Content-Type application/json, status 200.
void ReplyJson(httplib::Response& res, const nlohmann::json& body);

/// `n` random bytes from the system's generator, as 2n lowercase hex digits.
std::string RandomHex(size_t n);
/// `n` random characters out of [A-Za-z0-9].
std::string RandomAlnum(size_t n);

int64_t NowSeconds();
int64_t NowNanos();
/// "2006-01-02 15:04:05" in UTC.
std::string FormatUtc(int64_t seconds);

/// Parses a whole decimal integer (optional sign); false on anything else.
bool ParseInt(std::string_view s, int64_t* out);

/// Appends one run-log line of `app` stamped with the current time.
void AppendRunLog(Store& store, std::string_view app, std::string_view line);

/// Common server set-up: a JSON reply for unknown routes and for handler
/// exceptions, and a refusal of paths whose escapes would hide a "/" inside
/// one segment (the routes match the decoded path).
void PrepareServer(httplib::Server& server);

}  // namespace vornlocal
