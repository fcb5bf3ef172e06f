// vorn_test_app: the smallest web app an instance can be, for the tests of
// the runtimes and of what is built on them. Statically linked, so that an
// image holding nothing but this file runs it.
//
// It listens on PORT (on 127.0.0.1, or on LISTEN_ADDR when set), prints
// "listening on <port>" once it does and "request <method> <path>" for each
// request, and answers every request with "hello from <VORN_APP> instance
// <VORN_INSTANCE> version <VORN_VERSION>" (plus " greeting <GREETING>" when
// that is set) and a line break, naming the request's header fields in
// X-Seen-Headers (lower case, in the order they came). CRASH=1 makes it
// print "crashing" on standard error and end with status 3 at once;
// IGNORE_TERM=1 makes it ignore SIGTERM; SHOW_FDS=1 makes it print the
// descriptors it got ("descriptors 0 1 2") before it opens any itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool SendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL: a client that went away must not end the app.
    const ssize_t n =
        ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

void Serve(int fd, const std::string& greeting_body) {
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  const size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const size_t sp1 = request_line.find(' ');
  const size_t sp2 = request_line.find(' ', sp1 + 1);
  const std::string method = request_line.substr(0, sp1);
  const std::string path = sp1 == std::string::npos
                               ? std::string()
                               : request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string seen;
  size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    const size_t end = head.find("\r\n", at);
    if (end == std::string::npos || end == at) break;
    const size_t colon = head.find(':', at);
    if (colon != std::string::npos && colon < end) {
      std::string name = head.substr(at, colon - at);
      for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      if (!seen.empty()) seen += ',';
      seen += name;
    }
    at = end + 2;
  }
  std::printf("request %s %s\n", method.c_str(), path.c_str());
  std::fflush(stdout);
  const std::string reply =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/plain\r\n"
      "Content-Length: " +
      std::to_string(greeting_body.size()) +
      "\r\n"
      "X-Seen-Headers: " +
      seen +
      "\r\n"
      "Connection: close\r\n\r\n" +
      greeting_body;
  SendAll(fd, reply);
}

// The descriptors this process holds, but for the one that reads them.
std::string Descriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return std::string("<") + std::strerror(errno) + ">";
  std::string list;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    list += ' ';
    list += e->d_name;
  }
  ::closedir(d);
  return list;
}

}  // namespace

int main() {
  if (Env("SHOW_FDS") == "1") {
    std::printf("descriptors%s\n", Descriptors().c_str());
    std::fflush(stdout);
  }
  if (Env("CRASH") == "1") {
    std::fputs("crashing\n", stderr);
    return 3;
  }
  if (Env("IGNORE_TERM") == "1") ::signal(SIGTERM, SIG_IGN);

  const std::string port_text = Env("PORT");
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port <= 0 || port > 65535) {
    std::fprintf(stderr, "PORT is not a port: \"%s\"\n", port_text.c_str());
    return 2;
  }
  std::string addr_text = Env("LISTEN_ADDR");
  if (addr_text.empty()) addr_text = "127.0.0.1";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, addr_text.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "LISTEN_ADDR is not an address: \"%s\"\n",
                 addr_text.c_str());
    return 2;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "cannot listen on %s:%ld: %s\n", addr_text.c_str(),
                 port, std::strerror(errno));
    return 2;
  }

  std::string body = "hello from " + Env("VORN_APP") + " instance " +
                     Env("VORN_INSTANCE") + " version " + Env("VORN_VERSION");
  if (std::getenv("GREETING") != nullptr)
    body += " greeting " + Env("GREETING");
  body += "\n";

  std::printf("listening on %ld\n", port);
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "accept: %s\n", std::strerror(errno));
      return 2;
    }
    Serve(fd, body);
    ::close(fd);
  }
}
