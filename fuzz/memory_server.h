// For fuzzers of vorn-local's request handling: one request, given as its
// bytes, through an httplib::Server's own reading, parsing and routing, in
// memory: no socket, no listening, no thread. What the handlers see is what
// they would see from a client on a connection that sent exactly those
// bytes and then nothing more.
#pragma once

#include <httplib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn::fuzz {

/// A connection whose peer sent `in` and then stopped; what the server
/// writes back collects in out().
class MemoryStream : public httplib::Stream {
 public:
  explicit MemoryStream(std::string_view in) : in_(in) {}

  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const size_t n = std::min(size, in_.size());
    std::memcpy(ptr, in_.data(), n);
    in_.remove_prefix(n);
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 12500;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::string out_;
};

/// A server whose routes are registered as usual and that serves one
/// request from memory at a time.
class MemoryServer : public httplib::Server {
 public:
  /// Serves the request in `bytes` (the connection then closes); the reply
  /// as it was written, "" when the server wrote none.
  std::string Serve(std::string_view bytes) {
    MemoryStream stream(bytes);
    bool closed = false;
    (void)process_request(stream, true, closed, nullptr);
    return stream.out();
  }
};

}  // namespace vorn::fuzz
