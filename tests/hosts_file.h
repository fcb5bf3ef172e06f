// Hosts files for black-box runs: the tool reads its service addresses
// from a JSON file given with --config, and these point them at a strict
// loopback server of the test.
#pragma once

#include <map>
#include <string>

#include "http/testing/strict_server.h"
#include "tests/harness.h"

namespace vorn::harness {

using http::testing::Recorded;
using http::testing::StrictServer;

/// A hosts file's text: JSON members key -> server.Url(path) for each entry
/// of `key_to_path`.
std::string HostsJson(const StrictServer& server,
                      const std::map<std::string, std::string>& key_to_path);

/// The four services the tool reads, all served by one server: acc at the
/// root, vornhub at /v1/vorn, vornlog at /vorn/log, up at /up.
std::map<std::string, std::string> AllServices();

/// Writes HostsJson(server, key_to_path) to dir/name and returns its full
/// path.
std::string WriteHostsFile(
    const StrictServer& server, const TempDir& dir,
    const std::string& name = "hosts.json",
    const std::map<std::string, std::string>& key_to_path = AllServices());

}  // namespace vorn::harness
