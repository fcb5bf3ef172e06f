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

/// The folder of one instance's disk (its writable view of its release):
/// <data>/disks/<app>/<idx>.
inline std::string InstanceDiskDir(const std::string& data_dir,
                                   const std::string& app, int64_t idx) {
  return (std::filesystem::path(data_dir) / "disks" / app / std::to_string(idx))
      .string();
}

/// The file that holds the source archive stored under upload key `key`.
/// Keys are made by the hub's build token: "src/<app>/<hex>.tar"; only the
/// last segment names the file, in <data>/archives.
inline std::string ArchivePath(const std::string& data_dir,
                               const std::string& key) {
  const std::string base = key.substr(key.rfind('/') + 1);
  return (std::filesystem::path(data_dir) / "archives" / base).string();
}

}  // namespace vorn::local
