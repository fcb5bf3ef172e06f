// The run's transport against loopback proxies and peers that fail in the
// ways real networks do: a proxy that refuses or is not there, a proxy URL
// that cannot be used, an https proxy, a reply in an encoding nobody asked
// for, a reply head that trickles in, a request line too long for a server.
// Every request goes to a host under .invalid: through a proxy on loopback
// it never needs resolving, and without one it could reach nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/testing/temp_dir.h"
#include "http/http.h"
#include "http/run_services.h"
#include "http/test_peer.h"
#include "http/test_pki.h"
#include "http/test_proxy.h"

namespace vorn::http {
namespace {

using testing::ProxyAct;
using testing::TestProxy;

// A loopback port nothing listens on: bound by the kernel, then closed.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return ntohs(addr.sin_port);
}

struct Outcome {
  Result<std::string> body;  // the reply body, or the error of the request
  int status = 0;
  std::string trace;  // what the run's error stream received
};

// One GET of `url` through the services of a run with `vars` as its
// variables, as a command of that run would send it.
Outcome GetIn(const std::map<std::string, std::string>& vars,
              const std::string& url) {
  std::ostringstream err;
  Outcome o;
  {
    RunServices services(vorn::Environ::Of(vars), err);
    Request req;
    req.url = url;
    Result<Response> r = services.NewClient()->Do(std::move(req));
    if (!r.ok()) {
      o.body = r.err;
    } else {
      o.status = r.value.status_code;
      o.body = ReadAll(*r.value.body);
      (void)r.value.body->Close();
    }
  }
  o.trace = err.str();
  return o;
}

std::string Prefix(const std::string& url) { return "GET \"" + url + "\": "; }

TEST(ProxyFailure, ErrorNamesTheProxyAndItsVariable) {
  TestProxy refusing(ProxyAct::kRefuse);
  const std::string absent = "http://127.0.0.1:" + std::to_string(ClosedPort());
  struct Case {
    const char* name;
    std::string url;
    std::string variable;
    std::string proxy;
  };
  const Case cases[] = {
      {"tunnel refused", "https://hub.invalid/v1/apps", "https_proxy",
       refusing.Url()},
      {"tunnel refused, upper-case variable", "https://hub.invalid/v1/apps",
       "HTTPS_PROXY", refusing.Url()},
      {"unreachable for http", "http://hub.invalid/v1/apps", "http_proxy",
       absent},
      {"unreachable for https", "https://hub.invalid/v1/apps", "all_proxy",
       absent},
      {"unreachable, upper-case all_proxy", "http://hub.invalid/v1/apps",
       "ALL_PROXY", absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = GetIn({{c.variable, c.proxy}}, c.url);
    ASSERT_FALSE(o.body.ok()) << o.body.value;
    const std::string text = o.body.err.Text();
    const std::string want = Prefix(c.url) + "the proxy " + c.proxy +
                             " (from " + c.variable + ") failed: ";
    EXPECT_EQ(text.rfind(want, 0), 0u) << text;
    EXPECT_GT(text.size(), want.size()) << "no reason given: " << text;
  }
  // The refused tunnels reached the proxy, and only as tunnels.
  for (const std::string& line : refusing.Lines()) {
    EXPECT_EQ(line, "CONNECT hub.invalid:443 HTTP/1.1");
  }
  EXPECT_EQ(refusing.Lines().size(), 2u);
}

TEST(ProxyFailure, PasswordNeverShowsInTheErrorOrTheTrace) {
  TestProxy refusing(ProxyAct::kRefuse);
  const std::string port = std::to_string(refusing.port());
  struct Case {
    const char* name;
    std::string proxy;
    std::string masked;  // how the error line shows the proxy
    std::string why;     // after "cannot be used: "; empty: it is used
  };
  const Case cases[] = {
      {"unescaped '#'", "http://user:pa#ss-s3cr3t@127.0.0.1:" + port,
       "http://user:***@127.0.0.1:" + port,
       "it holds a '#' or '?': write them as %23 and %3F"},
      {"two '@'", "http://user:pa@ss-s3cr3t@127.0.0.1:" + port,
       "http://user:***@127.0.0.1:" + port,
       "it holds more than one '@': write an '@' of the user name or "
       "password as %40"},
      {"port out of range", "http://user:ss-s3cr3t@127.0.0.1:99999",
       "http://user:***@127.0.0.1:99999",
       "its port \"99999\" is not a number from 1 to 65535"},
      {"port not a number", "http://user:ss-s3cr3t@127.0.0.1:80a",
       "http://user:***@127.0.0.1:80a",
       "its port \"80a\" is not a number from 1 to 65535"},
      {"a usable URL the proxy refuses",
       "http://user:ss-s3cr3t@127.0.0.1:" + port,
       "http://user:***@127.0.0.1:" + port, ""},
  };
  const std::string url = "https://hub.invalid/v1/apps";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t reached = refusing.Lines().size();
    Outcome o =
        GetIn({{"https_proxy", c.proxy}, {"VORNADM_DEBUG", "api,body"}}, url);
    ASSERT_FALSE(o.body.ok());
    const std::string text = o.body.err.Text();
    if (c.why.empty()) {
      EXPECT_EQ(text.rfind(Prefix(url) + "the proxy " + c.masked +
                               " (from https_proxy) failed: ",
                           0),
                0u)
          << text;
      EXPECT_EQ(refusing.Lines().size(), reached + 1);
    } else {
      EXPECT_EQ(text, Prefix(url) + "the proxy " + c.masked +
                          " (from https_proxy) cannot be used: " + c.why);
      // Nothing was sent anywhere.
      EXPECT_EQ(refusing.Lines().size(), reached);
    }
    // The trace tells of the failure, with the proxy as the error shows it.
    EXPECT_NE(o.trace.find("the proxy " + c.masked + " (from https_proxy)"),
              std::string::npos)
        << o.trace;
    for (const std::string& shown : {text, o.trace}) {
      EXPECT_EQ(shown.find("s3cr3t"), std::string::npos) << shown;
      // "user:ss-s3cr3t" in base64, as a Proxy-Authorization would carry it.
      EXPECT_EQ(shown.find("dXNlcjpzcy1zM2NyM3"), std::string::npos) << shown;
    }
  }
}

// An https proxy whose certificate the test's CA signed, trusted or not by
// the store the run's variables choose.
class HttpsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::OursAndTheirs pkis = testing::MakeOursAndTheirs(dir_.path());
    ours_ = std::move(pkis.ours);
    theirs_ = std::move(pkis.theirs);
    proxy_ = std::make_unique<httplib::SSLServer>(ours_.cert_file.c_str(),
                                                  ours_.key_file.c_str());
    ASSERT_TRUE(proxy_->is_valid());
    // A plain-http request through a proxy names the whole URL as its
    // target; the proxy answers for the peer itself.
    proxy_->Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) {
                  {
                    std::lock_guard<std::mutex> lock(mu_);
                    targets_.push_back(req.target);
                  }
                  res.set_content("[]", "application/json");
                });
    port_ = proxy_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { proxy_->listen_after_bind(); });
  }
  void TearDown() override {
    if (proxy_) proxy_->stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string ProxyUrl() const {
    return "https://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<std::string> Targets() {
    std::lock_guard<std::mutex> lock(mu_);
    return targets_;
  }

  vorn::testing::TempDir dir_{"vornadm-proxy-tls"};
  testing::TestPki ours_;
  testing::TestPki theirs_;
  std::unique_ptr<httplib::SSLServer> proxy_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

TEST_F(HttpsProxyTest, CheckedAgainstTheRunsStore) {
  const std::string our_dir = dir_.path() + "/ours/hashed";
  const std::string their_dir = dir_.path() + "/theirs/hashed";
  struct Case {
    const char* name;
    std::map<std::string, std::string> store;
    bool trusted;
  };
  const Case cases[] = {
      {"our CA in SSL_CERT_FILE", {{"SSL_CERT_FILE", ours_.ca_file}}, true},
      {"our CA in SSL_CERT_DIR", {{"SSL_CERT_DIR", our_dir}}, true},
      {"another CA in SSL_CERT_FILE",
       {{"SSL_CERT_FILE", theirs_.ca_file}},
       false},
      {"another CA in SSL_CERT_DIR", {{"SSL_CERT_DIR", their_dir}}, false},
      {"our CA only in the bundle beside another CA's folder",
       {{"SSL_CERT_FILE", ours_.ca_file}, {"SSL_CERT_DIR", their_dir}},
       true},
      {"the machine's store", {}, false},
  };
  const std::string url = "http://hub.invalid/v1/apps";
  size_t answered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars = c.store;
    vars["http_proxy"] = ProxyUrl();
    Outcome o = GetIn(vars, url);
    if (c.trusted) {
      ASSERT_TRUE(o.body.ok()) << o.body.err.Text();
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body.value, "[]");
      ++answered;
    } else {
      ASSERT_FALSE(o.body.ok()) << o.body.value;
      const std::string text = o.body.err.Text();
      EXPECT_EQ(text.rfind(Prefix(url) + "the proxy " + ProxyUrl() +
                               " (from http_proxy) failed: ",
                           0),
                0u)
          << text;
      EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    }
    const std::vector<std::string> targets = Targets();
    ASSERT_EQ(targets.size(), answered);
    if (!targets.empty()) {
      EXPECT_EQ(targets.back(), url);
    }
  }
}

TEST(EncodedReply, IsAnErrorAndIdentityWasAsked) {
  // '[{"name":"alpha"}]' gzipped: a proxy or peer that compresses on its
  // own. Its bytes must not reach a JSON parser or the terminal.
  const std::string gzipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x8b\xae\x56\xca\x4b\xcc\x4d"
      "\x55\xb2\x52\x4a\xcc\x29\xc8\x48\x54\xaa\x8d\x05\x00\xfc\x97\xfb\xc0"
      "\x12\x00\x00\x00",
      38);
  struct Case {
    const char* name;
    std::string encoding;
    std::string shown;  // as the error names it
  };
  const Case cases[] = {
      {"gzip", "gzip", "gzip"},
      {"upper case", "GZIP", "gzip"},
      {"deflate", "deflate", "deflate"},
      {"br", "br", "br"},
  };
  const std::string url = "http://hub.invalid/v1/apps";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestProxy proxy(ProxyAct::kAnswer,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                    "Content-Encoding: " +
                        c.encoding + "\r\nContent-Length: " +
                        std::to_string(gzipped.size()) +
                        "\r\nConnection: close\r\n\r\n" + gzipped);
    Outcome o = GetIn({{"http_proxy", proxy.Url()}}, url);
    ASSERT_FALSE(o.body.ok()) << o.body.value;
    EXPECT_EQ(o.body.err.Text(),
              Prefix(url) + "the reply is encoded (Content-Encoding: " +
                  c.shown + ") though only identity was accepted");
    const std::vector<std::string> heads = proxy.Heads();
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("\r\nAccept-Encoding: identity\r\n"),
              std::string::npos)
        << heads[0];
  }
}

TEST(EncodedReply, IdentityAndNoEncodingAreRead) {
  for (const char* field : {"", "Content-Encoding: identity\r\n"}) {
    SCOPED_TRACE(field);
    TestProxy proxy(ProxyAct::kAnswer,
                    std::string("HTTP/1.1 200 OK\r\n") + field +
                        "Content-Length: 2\r\nConnection: close\r\n\r\n[]");
    Outcome o = GetIn({{"http_proxy", proxy.Url()}}, "http://hub.invalid/a");
    ASSERT_TRUE(o.body.ok()) << o.body.err.Text();
    EXPECT_EQ(o.body.value, "[]");
  }
}

// The head below takes about 3 s at one byte per 50 ms: longer than the
// whole stall limit of 2 s, though a byte moves all the time.
TEST(TrickledHead, FailsAtHalfTheStallLimitUnlessSwitchedOff) {
  const std::string reply =
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]";
  const std::string url = "http://hub.invalid/v1/apps";
  struct Case {
    const char* stall_seconds;
    bool completes;
  };
  const Case cases[] = {{"2", false}, {"0", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("VORNADM_STALL_SECONDS=") + c.stall_seconds);
    TestProxy proxy(ProxyAct::kTrickleHead, reply);
    Outcome o = GetIn({{"http_proxy", proxy.Url()},
                       {"VORNADM_STALL_SECONDS", c.stall_seconds}},
                      url);
    if (c.completes) {
      ASSERT_TRUE(o.body.ok()) << o.body.err.Text();
      EXPECT_EQ(o.status, 200);
      EXPECT_EQ(o.body.value, "[]");
    } else {
      ASSERT_FALSE(o.body.ok()) << o.body.value;
      EXPECT_EQ(
          o.body.err.Text(),
          Prefix(url) +
              "the reply head from hub.invalid was not complete 1 seconds "
              "after the request was sent; the peer is too slow");
      EXPECT_NE(o.body.err.As<TimeoutError>(), nullptr);
    }
  }
}

// A server that will not take a request line that long closes at once,
// in order or with a reset (the rest of the line still unread); either way
// the message says so instead of libcurl's words alone.
TEST(ClosedWithoutReply, MessageSaysWhatFailedAndWhy) {
  struct Case {
    const char* name;
    size_t name_size;  // of the app in the path
    bool reset;
    std::string words;  // of the close, before the cause
  };
  const std::string closed = "the server closed the connection without a reply";
  const std::string reset = "Recv failure: Connection reset by peer";
  const Case cases[] = {
      {"short request line, closed", 8, false, closed},
      {"request line of 64 KiB, closed", 64 * 1024, false, closed},
      {"short request line, reset", 8, true, reset},
      {"request line of 64 KiB, reset", 64 * 1024, true, reset},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TestProxy> closing;
    std::unique_ptr<testing::MisbehavingPeer> resetting;
    int port = 0;
    if (c.reset) {
      resetting = std::make_unique<testing::MisbehavingPeer>(
          testing::PeerAct::kResetAfterRequest);
      port = resetting->port();
    } else {
      closing = std::make_unique<TestProxy>(ProxyAct::kCloseOnLongHead);
      port = closing->port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) +
                            "/v1/apps/" + std::string(c.name_size, 'a');
    // The proxy variable is there to show that loopback stays direct.
    Outcome o = GetIn({{"http_proxy", "http://127.0.0.1:1"}}, url);
    ASSERT_FALSE(o.body.ok()) << o.body.value;
    const std::string text = o.body.err.Text();
    EXPECT_EQ(text.find("Empty reply"), std::string::npos) << text;
    std::string want = c.words;
    std::string shown = url;
    if (c.name_size > 8 * 1024) {
      // The method, the URL and the words around them on the line.
      const size_t line = url.size() + 14;
      want += ", most likely because the request line is " +
              std::to_string(line) +
              " bytes long (servers commonly take 8 KiB)";
      shown =
          url.substr(0, 256) + "... (" + std::to_string(url.size()) + " bytes)";
    }
    EXPECT_EQ(text, "GET \"" + shown + "\": " + want);
  }
}

}  // namespace
}  // namespace vorn::http
