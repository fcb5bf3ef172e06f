// For vorn-local's tests that look at instance processes through /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace vorn::local::testing {

/// The environment process `pid` started with, from /proc/<pid>/environ;
/// empty when the process is gone. An entry without "=" has an empty value.
inline std::map<std::string, std::string> ProcEnviron(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ",
                   std::ios::binary);
  std::ostringstream raw_stream;
  raw_stream << in.rdbuf();
  const std::string raw = raw_stream.str();
  std::map<std::string, std::string> env;
  size_t at = 0;
  while (at < raw.size()) {
    size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    const std::string entry = raw.substr(at, end - at);
    const size_t eq = entry.find('=');
    env[entry.substr(0, eq)] =
        eq == std::string::npos ? "" : entry.substr(eq + 1);
    at = end + 1;
  }
  return env;
}

}  // namespace vorn::local::testing
