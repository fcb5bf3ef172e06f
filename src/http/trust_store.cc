#include "http/trust_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string_view>

namespace vorn::http {
namespace {

bool IsHashLinkName(std::string_view name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (size_t i = 0; i < 8; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  for (size_t i = 9; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

bool IsReadableFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::string NonEmpty(const EnvLookup& env, const char* name) {
  const char* v = env ? env(name) : nullptr;
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

const TrustStorePlaces& WellKnownTrustStores() {
  static const TrustStorePlaces places{
      {
          "/etc/ssl/certs",  // Debian, Ubuntu, Alpine, Arch
          "/etc/pki/ca-trust/extracted/pem/directory-hash",  // Fedora, RHEL
          "/var/lib/ca-certificates/openssl",                // openSUSE
          "/etc/pki/tls/certs",                              // older RHEL
      },
      {
          "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Alpine, Arch
          "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
          "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
          "/etc/ssl/ca-bundle.pem",                             // openSUSE
          "/etc/pki/tls/cacert.pem",                            // OpenELEC
          "/etc/ssl/cert.pem",  // generic, Alpine, Arch
      },
  };
  return places;
}

bool IsHashedCertDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (IsHashLinkName(e->d_name)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

vorn::Result<TrustStore> ChooseTrustStore(const EnvLookup& env,
                                          const TrustStorePlaces& places) {
  TrustStore chosen{NonEmpty(env, "SSL_CERT_FILE"),
                    NonEmpty(env, "SSL_CERT_DIR")};
  if (!chosen.ca_file.empty() || !chosen.ca_dir.empty()) return chosen;
  // The distribution's bundle counts as well as its hashed folder, as for
  // the system's own tools: a CA appended to the bundle without a rehash
  // is in the bundle only. It is kept for the transport's second try.
  std::string bundle;
  for (const std::string& file : places.bundles) {
    if (IsReadableFile(file)) {
      bundle = file;
      break;
    }
  }
  for (const std::string& dir : places.hashed_dirs) {
    if (IsHashedCertDir(dir)) return TrustStore{bundle, dir};
  }
  if (!bundle.empty()) return TrustStore{bundle, ""};
  return vorn::Error::Msg(
      "no trusted CA certificates found on this machine; set SSL_CERT_FILE "
      "to a file of CA certificates in PEM form (or SSL_CERT_DIR to a "
      "hashed folder of them)");
}

}  // namespace vorn::http
