// What every wing of vorn-local shares: the configuration, the store, the
// ports the services listen on and the services' clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "local/state/store.h"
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
  /// Lifetime of issued access tokens, in seconds; 0: they never expire.
  int64_t token_lifetime = 3600;
  /// Lifetime of refresh tokens from their login, in seconds (30 days);
  /// 0: they never end. Use does not renew it, and no access token issued
  /// from one outlives it.
  int64_t refresh_token_lifetime = 30 * 86400;
  /// host:port of the image registry named in push replies.
  std::string registry = "127.0.0.1:5000";
  /// Registry password handed out with every push (the registry's account
  /// for the tool must accept it).
  std::string registry_token;
  /// Whether the account service takes POST /vorn-local/clock, which moves
  /// the services' clock (for tests only).
  bool clock_control = false;
};

/// Handed by reference to every unit; lives as long as the servers. The
/// builder and the supervisor are not in it: the units that act through
/// them are handed their interfaces (BuildQueue, InstanceControl) by main.
struct Context {
  Store* store = nullptr;
  Config config;
  /// The ports the services listen on; set before the servers start.
  settings::LocalPorts ports;
  /// The port of the apps address; set before the servers start.
  int apps_port = 0;
  Clock clock;
};

/// Writes "vorn-local: store: <err>" as one line to standard error, for
/// the store errors of work that has no request to answer.
void LogStoreError(const vorn::Error& err);

}  // namespace vorn::local
