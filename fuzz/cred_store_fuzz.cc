// The credential files as another program (or a damaged disk) may have left
// them: the token file and the key file are loaded from a private HOME. A
// token that loads must load the same once the store has written it back.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "auth/store.h"
#include "fuzz/fuzz_input.h"

namespace {

constexpr char kApp[] = "xvorn-fuzz";

std::string& Home() {
  static std::string home;
  return home;
}

void RemoveHome() {
  std::error_code ignored;
  std::filesystem::remove_all(Home(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
      "/cred_store_fuzz.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  Home() = pattern;
  atexit(RemoveHome);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const bool key_file = (in.Byte() & 1) != 0;
  const std::string_view content = in.Rest();

  if (key_file) {
    vorn::fuzz::Require(
        !vorn::auth::creds::SaveProperty(Home(), kApp, "digestauth", content),
        "the key file is written");
    vorn::Result<vorn::http::RoundTripperPtr> keys =
        vorn::auth::creds::LoadDigestAuth(Home(), kApp, nullptr);
    (void)vorn::auth::creds::Detail(keys.err);
    return 0;
  }

  vorn::fuzz::Require(
      !vorn::auth::creds::SaveProperty(Home(), kApp, "otoken", content),
      "the token file is written");
  vorn::Result<vorn::auth::oauth::Token> token =
      vorn::auth::creds::LoadToken(Home(), kApp);
  (void)vorn::auth::creds::Detail(token.err);
  if (!token.ok()) return 0;
  if (vorn::auth::creds::SaveToken(Home(), token.value, kApp))
    return 0;  // not UTF-8
  vorn::Result<vorn::auth::oauth::Token> again =
      vorn::auth::creds::LoadToken(Home(), kApp);
  vorn::fuzz::Require(again.ok() && again.value == token.value,
                      "a stored token loads as it was");
  return 0;
}
