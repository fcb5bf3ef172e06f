// The Docker Engine's progress stream of a push, as `pushimage` shows it,
// and an engine's error reply. The stream may arrive in pieces of any size:
// what is shown, and how it ends, must not depend on where it was cut.
#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "docker/docker.h"
#include "fuzz/fuzz_input.h"
#include "http/http.h"

namespace {

// Hands out the stream at most `piece` bytes a read, as a socket may.
class PiecesReader : public vorn::http::Reader {
 public:
  PiecesReader(std::string_view bytes, size_t piece)
      : bytes_(bytes), piece_(piece) {}

  vorn::Result<size_t> Read(char* buf, size_t n) override {
    size_t count = std::min({n, piece_, bytes_.size()});
    std::memcpy(buf, bytes_.data(), count);
    bytes_.remove_prefix(count);
    return count;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const uint8_t shape = in.Byte();
  const std::string_view stream = in.Rest();

  if (shape == 0xFF) {
    vorn::http::Response reply;
    reply.status_code = 500;
    reply.body = std::make_unique<vorn::http::BytesBody>(std::string(stream));
    (void)vorn::docker::ReplyError(reply).Text();
    return 0;
  }

  PiecesReader whole(stream, stream.size() + 1);
  std::ostringstream shown_whole;
  const std::string end_whole =
      vorn::docker::DisplayJSONMessagesStream(whole, shown_whole).Text();

  PiecesReader pieces(stream, shape == 0 ? 1 : shape);
  std::ostringstream shown_pieces;
  const std::string end_pieces =
      vorn::docker::DisplayJSONMessagesStream(pieces, shown_pieces).Text();

  vorn::fuzz::Require(
      shown_whole.str() == shown_pieces.str() && end_whole == end_pieces,
      "the display does not depend on the stream's pieces");
  return 0;
}
