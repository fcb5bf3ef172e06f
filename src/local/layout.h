// Where vorn-local keeps what it builds in its data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace vorn::local {

/// The folder of every release: <data>/releases.
inline std::string ReleasesRoot(const std::string& data_dir) {
  return (std::filesystem::path(data_dir) / "releases").string();
}

/// The release of one source version: <data>/releases/<app>/<version>. App
/// names are checked at registration ([a-z0-9_-]), so they are one segment.
inline std::string ReleaseDir(const std::string& data_dir,
                              const std::string& app, int64_t version) {
  return (std::filesystem::path(ReleasesRoot(data_dir)) / app /
          std::to_string(version))
      .string();
}

}  // namespace vorn::local
