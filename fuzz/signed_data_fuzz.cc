// Which body an access-key signature covers, against what the server makes
// of the request: two requests that differ only in their bodies and that
// the server reads as different parameters never have the same signed
// data, whatever the method, target and head lines (so a signature made
// for one cannot carry the parameters of the other). The signed data also
// always starts with the decoded path, and holds a body only when one was
// sent.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "fuzz/fuzz_input.h"
#include "local/api/auth.h"
#include "local/net/request_reader.h"

namespace {

using vorn::fuzz::Require;

// What the server's handler saw of one request.
struct Seen {
  bool served = false;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> params;
  std::string signed_data;
};

bool HasToken(std::string_view head, std::string_view token) {
  std::string lower(head);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(token) != std::string::npos;
}

Seen Serve(const std::string& method, std::string_view target,
           std::string_view head, std::string_view body) {
  Seen seen;
  std::string request = method + " " + std::string(target) + " HTTP/1.1\r\n";
  request += "Host: 127.0.0.1\r\n";
  request += head;
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;
  // The server core's own reading, in memory, of exactly those bytes.
  const vorn::local::ReadAll read =
      vorn::local::ReadRequests(request, 64 * 1024, uint64_t{1} << 20);
  if (read.requests.size() != 1) return seen;
  const vorn::local::Request& req = read.requests[0];
  seen.served = true;
  seen.path = req.path;
  seen.body = req.body;
  seen.params.insert(req.params.begin(), req.params.end());
  seen.signed_data = vorn::local::RequestSignedData(req);
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  static const char* const kMethods[] = {"GET", "POST", "PUT", "PATCH",
                                         "DELETE"};
  const std::string method = kMethods[in.Byte() % 5];
  std::string target(in.Field());
  if (target.empty() || target[0] != '/') target.insert(0, "/");
  // Lines of the head: a Content-Type (or several, or none) and anything
  // else; each line the input gives ends with CRLF here.
  std::string head;
  const int lines = in.Byte() % 4;
  for (int i = 0; i < lines; ++i) {
    std::string line(in.Field());
    if (line.empty()) continue;
    head += line + "\r\n";
  }
  // The framing of the bodies is the fuzzer's: a request target or head
  // that would reframe the request tells nothing about the signature.
  if (target.find_first_of(" \r\n") != std::string::npos ||
      HasToken(head, "content-length") || HasToken(head, "transfer-encoding") ||
      HasToken(head, "expect")) {
    return 0;
  }
  const std::string_view first_body = in.Field();
  const std::string_view second_body = in.Rest();

  const Seen one = Serve(method, target, head, first_body);
  const Seen two = Serve(method, target, head, second_body);
  for (const Seen* s : {&one, &two}) {
    if (!s->served) continue;
    Require(s->signed_data.rfind(s->path, 0) == 0,
            "the signed data starts with the decoded path");
    Require(s->signed_data.find('\n') != std::string::npos,
            "the signed data ends its request line with a line break");
    Require(!s->body.empty() || s->signed_data.back() == '\n',
            "no body sent, none signed");
  }
  if (!one.served || !two.served) return 0;
  if (one.params != two.params) {
    Require(one.signed_data != two.signed_data,
            "bodies read as different parameters are signed alike");
  }
  return 0;
}
