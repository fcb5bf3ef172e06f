// Where the certificates of TLS peers are checked against: the choice of a
// CA store on any Linux, made without reading the certificates themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace vorn::http {

/// The files OpenSSL is pointed at. Either may be empty (not used); a chosen
/// store never has both empty. A handshake trusts the hashed folder first:
/// OpenSSL reads from it only the issuers a peer's chain names. The bundle,
/// which OpenSSL parses whole (every certificate and key), is read at the
/// first try only when there is no folder; beside a folder, only for one
/// more try after a handshake failed for an issuer the folder does not hold
/// (a CA appended to the bundle without a rehash), before anything of the
/// request was sent.
struct TrustStore {
  std::string ca_file;  // a PEM bundle
  std::string ca_dir;   // a hashed folder (or a colon-separated list of them)
};

/// The well-known places, in the order they are tried.
struct TrustStorePlaces {
  /// Hashed folders: each counts only when it holds `<hash>.0` entries.
  std::vector<std::string> hashed_dirs;
  /// Bundles: the first readable one counts.
  std::vector<std::string> bundles;
};

/// The hashed folders and bundles of Debian/Ubuntu, Fedora/RHEL, openSUSE,
/// Alpine, Arch and the generic /etc/ssl/cert.pem.
const TrustStorePlaces& WellKnownTrustStores();

/// Looks a variable up; null when it is not set.
using EnvLookup = std::function<const char*(const char*)>;

/// Chooses the store: SSL_CERT_FILE and SSL_CERT_DIR when either is set (and
/// not empty), as given; else the first hashed folder of `places` together
/// with the first readable bundle (tried in the order TrustStore says); else
/// either of them alone. Only folder
/// listings are read (until the first hashed entry) and bundles opened, never
/// parsed. With nothing found the error names SSL_CERT_FILE, which is the way
/// out for the user.
vorn::Result<TrustStore> ChooseTrustStore(
    const EnvLookup& env,
    const TrustStorePlaces& places = WellKnownTrustStores());

/// True when `dir` holds at least one entry named like OpenSSL's hash links
/// (eight hex digits, a dot, a decimal number).
bool IsHashedCertDir(const std::string& dir);

}  // namespace vorn::http
