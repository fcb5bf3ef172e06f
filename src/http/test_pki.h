// Test support: a certificate authority and a server certificate made on
// the spot, so TLS tests trust nothing but what they made.
#pragma once

#include <string>

namespace vorn::http::testing {

/// PEM files in a folder: a CA, and a server certificate for 127.0.0.1 and
/// localhost signed by it (EC P-256, valid from an hour ago for a day).
struct TestPki {
  std::string ca_file;    // the CA certificate
  std::string cert_file;  // the server certificate
  std::string key_file;   // the server key
  std::string ca_pem;     // ca_file's text
  /// The name OpenSSL looks the CA up by in a hashed folder: "<hash>.0".
  std::string ca_hash_name;
};

/// Makes the files in `dir` (which must exist), the CA named `ca_name`.
/// Aborts the test run on an OpenSSL failure: nothing can be tested then.
TestPki MakeTestPki(const std::string& dir,
                    const std::string& ca_name = "vornadm test CA");

/// Writes `pki`'s CA into `dir` (created when missing) under its hash name,
/// as `openssl rehash` would.
void AddToHashedDir(const TestPki& pki, const std::string& dir);

/// Two authorities below `dir` (which must exist): ours in dir/ours, the
/// one whose server certificate a test serves, and someone else's in
/// dir/theirs; each CA also in a hashed folder (dir/ours/hashed,
/// dir/theirs/hashed), so that a test can name a store by file or folder.
struct OursAndTheirs {
  TestPki ours;
  TestPki theirs;
};
OursAndTheirs MakeOursAndTheirs(const std::string& dir);

}  // namespace vorn::http::testing
