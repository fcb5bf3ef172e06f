// The engine's side of `pushimage`'s tagging step: its version record and
// image listing, read back for the image the user named and the target
// name the hub chose. Every request the client then makes must name a
// well-formed address; and a name quoted in a message must reach the
// terminal as printable UTF-8, without any control character.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/quote.h"
#include "commands/pushimage.h"
#include "docker/docker.h"
#include "fuzz/fuzz_input.h"
#include "http/http.h"
#include "http/url.h"

namespace {

// The Docker Engine, answering from the fuzzer's input.
class ScriptedEngine : public vorn::http::RoundTripper {
 public:
  std::string version;
  std::string images;
  int tag_status = 201;

  vorn::Result<vorn::http::Response> RoundTrip(
      vorn::http::Request req) override {
    vorn::Result<vorn::http::Url> url = vorn::http::ParseUrl(req.url);
    vorn::fuzz::Require(url.ok(), "every request names a well-formed URL");
    vorn::http::Response reply;
    reply.status_code = 200;
    std::string body;
    if (url.value.path == "/version") {
      body = version;
    } else if (url.value.path.ends_with("/images/json")) {
      body = images;
    } else {
      reply.status_code = tag_status;
      body = "no such image";
    }
    reply.body = std::make_unique<vorn::http::BytesBody>(std::move(body));
    return reply;
  }
};

// Nothing but printable ASCII and whole UTF-8 sequences of code points
// from U+00A0 on.
bool PrintableUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    const size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return false;
    uint32_t cp = c & (0x3F >> (n - 1));
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3F);
    }
    const uint32_t least = n == 2 ? 0xA0 : n == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  auto engine = std::make_shared<ScriptedEngine>();
  engine->tag_status = (in.Byte() & 1) != 0 ? 404 : 201;
  const std::string image(in.Field());
  const std::string target(in.Field());
  engine->version = std::string(in.Field());
  engine->images = std::string(in.Rest());

  vorn::fuzz::Require(
      PrintableUtf8(vorn::Quote(image, vorn::QuoteStyle::kLiteral)),
      "a quoted name holds no control character");

  vorn::Result<vorn::docker::Client> cli =
      vorn::docker::Client::New("tcp://127.0.0.1:2375", engine,
                                std::make_shared<vorn::http::RunControl>());
  vorn::fuzz::Require(cli.ok(), "the engine address is accepted");
  (void)vorn::commands::tagDockerImage(cli.value, image, target).Text();
  return 0;
}
