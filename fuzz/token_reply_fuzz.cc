// A reply of the token endpoint: the token of a 200 reply and the error
// record of any other. A token that decoded, in full or in part, must come
// back unchanged through the JSON the credential store writes.
#include <string_view>

#include "auth/oauth.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  vorn::auth::oauth::Token token;
  vorn::Error err = vorn::auth::oauth::DecodeToken(text, token);
  (void)err.Text();
  (void)token.expired(vorn::auth::oauth::SystemNow());
  vorn::Result<std::string> stored = vorn::auth::oauth::EncodeToken(token);
  if (stored.ok()) {
    vorn::auth::oauth::Token again;
    vorn::fuzz::Require(!vorn::auth::oauth::DecodeToken(stored.value, again),
                        "an encoded token decodes");
    vorn::fuzz::Require(again == token, "a token survives its own JSON");
  }

  vorn::auth::oauth::ErrorResponse refusal =
      vorn::auth::oauth::DecodeErrorResponse(text);
  (void)refusal;
  return 0;
}
