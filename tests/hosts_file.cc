/*
 * Turns a table of service names and paths into a JSON object of URLs on one test server, and
 * writes it into a temporary folder under the name the caller gives.
 */
#include "tests/hosts_file.h"

#include <nlohmann/json.hpp>

namespace vorn::harness {

std::string HostsJson(const StrictServer& server,
                      const std::map<std::string, std::string>& key_to_path) {
  // Starting from an object makes an empty table dump as {} and not as null.
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, path] : key_to_path) doc[key] = server.Url(path);
  return doc.dump();
}

std::map<std::string, std::string> AllServices() {
  return {{"acc", ""},
          {"vornhub", "/v1/vorn"},
          {"vornlog", "/vorn/log"},
          {"up", "/up"}};
}

std::string WriteHostsFile(
    const StrictServer& server, const TempDir& dir, const std::string& name,
    const std::map<std::string, std::string>& key_to_path) {
  dir.WriteFile(name, HostsJson(server, key_to_path));
  return dir.path() + "/" + name;
}

}  // namespace vorn::harness
