// The server core's reading of requests and its check of Host, on any
// bytes: the same bytes read at once and in pieces of any size are the
// same requests with the same bodies and end in the same fault; a request
// read never has a head beyond the limit; and Host is let in only when it
// names the loopback, or an app under "localhost" where that is allowed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "local/net/request_reader.h"

namespace {

using vorn::fuzz::Require;
using vorn::local::ReadFault;
using vorn::local::Request;
using vorn::local::RequestReader;

constexpr size_t kHeadLimit = 512;
constexpr uint64_t kBodyLimit = 256;

struct Read {
  std::vector<Request> requests;
  ReadFault fault = ReadFault::kNone;
};

// As a connection reads: pieces of `piece` bytes, each request's reader
// taking what it can and leaving the rest to the next.
Read ReadInPieces(std::string_view bytes, size_t piece) {
  Read out;
  std::string carried;
  auto reader = std::make_unique<RequestReader>(kHeadLimit, kBodyLimit);
  std::string body;
  while (!bytes.empty() || !carried.empty()) {
    std::string input = std::move(carried);
    carried.clear();
    if (input.empty()) {
      const std::string_view next = bytes.substr(0, piece);
      bytes.remove_prefix(next.size());
      input = std::string(next);
    }
    std::string_view in = input;
    size_t used = reader->Feed(in, reader->head_done() ? &body : nullptr);
    if (reader->fault() == ReadFault::kNone && reader->head_done() &&
        !reader->done()) {
      used += reader->Feed(in.substr(used), &body);
    }
    if (reader->fault() != ReadFault::kNone) {
      out.fault = reader->fault();
      return out;
    }
    if (reader->done()) {
      out.requests.push_back(
          vorn::local::MakeRequest(reader->head(), std::move(body)));
      body.clear();
      reader = std::make_unique<RequestReader>(kHeadLimit, kBodyLimit);
      carried = std::string(in.substr(used));
    } else {
      Require(used == in.size(), "bytes of an unfinished request dropped");
    }
  }
  if (reader->started()) out.fault = ReadFault::kBadRequest;
  return out;
}

bool Same(const Request& a, const Request& b) {
  if (a.method != b.method || a.target != b.target || a.body != b.body ||
      a.headers.size() != b.headers.size()) {
    return false;
  }
  for (size_t i = 0; i < a.headers.size(); ++i) {
    if (a.headers[i].name != b.headers[i].name ||
        a.headers[i].value != b.headers[i].value) {
      return false;
    }
  }
  return true;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// What a Host let in must look like, told apart without the core's code.
bool LooksLoopback(std::string_view host, bool app_hosts) {
  std::string lower;
  for (char c : host) lower += Lower(c);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    const std::string n = name;
    if (lower == n || lower.rfind(n + ":", 0) == 0) return true;
  }
  const size_t at = lower.find(".localhost");
  if (!app_hosts || at == std::string::npos || at == 0) return false;
  const std::string after = lower.substr(at + 10);
  return after.empty() || after[0] == ':';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string_view host = in.Field();
  const bool app_hosts = (mode & 1) != 0;
  if (vorn::local::LoopbackHost(host, app_hosts)) {
    Require(LooksLoopback(host, app_hosts), "a foreign Host let in");
    Require(host.find_first_of(" \t\r\n@/\\?#") == std::string_view::npos,
            "a Host with a separator let in");
  }

  const std::string_view bytes = in.Rest();
  const size_t piece = 1 + mode / 2 % 97;
  const vorn::local::ReadAll whole =
      vorn::local::ReadRequests(bytes, kHeadLimit, kBodyLimit);
  const Read pieces = ReadInPieces(bytes, piece);
  Require(whole.fault == pieces.fault,
          "the fault depends on how the bytes were cut");
  Require(whole.requests.size() == pieces.requests.size(),
          "the requests depend on how the bytes were cut");
  for (size_t i = 0; i < whole.requests.size(); ++i) {
    Require(Same(whole.requests[i], pieces.requests[i]),
            "a request depends on how the bytes were cut");
    Require(whole.requests[i].body.size() <= kBodyLimit,
            "a body beyond the limit read");
    size_t head =
        whole.requests[i].method.size() + whole.requests[i].target.size();
    for (const auto& h : whole.requests[i].headers) {
      head += h.name.size() + h.value.size();
    }
    Require(head <= kHeadLimit, "a head beyond the limit read");
  }
  return 0;
}
