// The host table of the local Brenvik cloud: the service keys that a host
// table names, and the loopback addresses that `vornadm --local` talks to
// and that vorn-local serves by default. The tool and vorn-local both read
// this one table, so the two can never disagree about a port.
#pragma once

#include <map>
#include <string>

namespace vorn::settings {

/// Host-table keys: the member names of a hosts file and of the built-in
/// tables.
inline constexpr char kAccKey[] = "acc";
inline constexpr char kHubKey[] = "vornhub";
inline constexpr char kLogKey[] = "vornlog";
inline constexpr char kUpKey[] = "up";
/// The web console of the deployment: not a service the tool calls, the
/// page its messages send a user to.
inline constexpr char kConsoleKey[] = "console";

inline constexpr char kLoopbackHost[] = "127.0.0.1";
/// Base paths of the hub and the log service below their ports.
inline constexpr char kLocalHubPath[] = "/v1/vorn";
inline constexpr char kLocalLogPath[] = "/vorn/log";

/// The loopback ports of the four local services and of the console; the
/// defaults are the ones of `--local`.
struct LocalPorts {
  int acc = 9100;
  int hub = 12500;
  int log = 2237;
  int up = 11200;
  int console = 12700;
};

/// Service key to base address (no trailing slash) of the local services
/// and the console on `ports`.
inline std::map<std::string, std::string> LocalHosts(
    const LocalPorts& ports = LocalPorts()) {
  const std::string base = std::string("http://") + kLoopbackHost + ":";
  return {
      {kAccKey, base + std::to_string(ports.acc)},
      {kHubKey, base + std::to_string(ports.hub) + kLocalHubPath},
      {kLogKey, base + std::to_string(ports.log) + kLocalLogPath},
      {kUpKey, base + std::to_string(ports.up)},
      {kConsoleKey, base + std::to_string(ports.console)},
  };
}

}  // namespace vorn::settings
