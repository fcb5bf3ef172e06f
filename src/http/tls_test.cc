// The libcurl transport against a real TLS server on loopback whose CA the
// test makes, trusted (or not) through the store the transport chooses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "base/testing/temp_dir.h"
#include "http/http.h"
#include "http/test_pki.h"
#include "http/test_proxy.h"

namespace vorn::http {
namespace {

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::OursAndTheirs pkis = testing::MakeOursAndTheirs(dir_.path());
    ours_ = std::move(pkis.ours);
    theirs_ = std::move(pkis.theirs);

    server_ = std::make_unique<httplib::SSLServer>(ours_.cert_file.c_str(),
                                                   ours_.key_file.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/hello",
                 [this](const httplib::Request&, httplib::Response& res) {
                   ++requests_;
                   res.set_content("hello over tls", "text/plain");
                 });
    server_->Post("/echo",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    ++requests_;
                    res.set_content(req.body, "text/plain");
                  });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // One GET through a fresh transport with `vars` as the run's variables,
  // which chooses its store anew.
  Result<std::string> Get(std::map<std::string, std::string> vars = {}) {
    Client client(Transport(std::move(vars)));
    return Ask(client, "");
  }

  static RoundTripperPtr Transport(std::map<std::string, std::string> vars) {
    TransportOptions options;
    options.environ = vorn::Environ::Of(std::move(vars));
    return NewCurlTransport(std::move(options));
  }

  // GET /hello, or with a `payload` POST /echo, which answers it.
  Result<std::string> Ask(Client& client, const std::string& payload) {
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port_) +
              (payload.empty() ? "/hello" : "/echo");
    if (!payload.empty()) {
      req.method = "POST";
      req.body = std::make_unique<BytesBody>(payload);
      req.content_length = static_cast<int64_t>(payload.size());
    }
    Result<Response> r = client.Do(std::move(req));
    if (!r.ok()) return r.err;
    Result<std::string> body = ReadAll(*r.value.body);
    (void)r.value.body->Close();
    return body;
  }

  vorn::testing::TempDir dir_{"vornadm-tls"};
  testing::TestPki ours_;
  testing::TestPki theirs_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> requests_{0};  // that reached a handler
};

TEST_F(TlsTest, StoreNamedByTheEnvironment) {
  const std::string our_file = ours_.ca_file;
  const std::string our_dir = dir_.path() + "/ours/hashed";
  const std::string their_file = theirs_.ca_file;
  const std::string their_dir = dir_.path() + "/theirs/hashed";
  // The other CA's folder comes first, so the case passes only if the search goes on to the second
  // entry.
  const std::string both_dirs = their_dir + ":" + our_dir;
  // The pointers refer to the strings above, which must outlive the table; nullptr means the
  // variable is left out of the environment altogether, not set to an empty value.
  struct Case {
    const char* name;
    const char* cert_file;
    const char* cert_dir;
    bool trusted;
  };
  const Case cases[] = {
      {"hashed folder in SSL_CERT_DIR", nullptr, our_dir.c_str(), true},
      {"bundle in SSL_CERT_FILE", our_file.c_str(), nullptr, true},
      {"our CA in one of two folders", nullptr, both_dirs.c_str(), true},
      {"our CA only in the bundle beside another CA's folder", our_file.c_str(),
       their_dir.c_str(), true},
      {"only another CA's bundle", their_file.c_str(), nullptr, false},
      {"only another CA's folder", nullptr, their_dir.c_str(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars;
    if (c.cert_file != nullptr) vars["SSL_CERT_FILE"] = c.cert_file;
    if (c.cert_dir != nullptr) vars["SSL_CERT_DIR"] = c.cert_dir;
    Result<std::string> got = Get(vars);
    if (c.trusted) {
      ASSERT_TRUE(got.ok()) << got.err.Text();
      EXPECT_EQ(got.value, "hello over tls");
    } else {
      ASSERT_FALSE(got.ok());
      const std::string text = got.err.Text();
      // The port differs from run to run, so the prefix stops just before it; rfind with position
      // 0 is a starts-with test.
      EXPECT_EQ(text.rfind("GET \"https://127.0.0.1:", 0), 0) << text;
      EXPECT_NE(text.find("certificate"), std::string::npos) << text;
    }
  }
}

// Beside a hashed folder the bundle is read only after a handshake failed
// for an unknown issuer: a bundle that OpenSSL could not parse harms no
// peer that the folder knows, and a CA found only in the bundle is still
// trusted, the request (body and all) sent once, after the second try.
TEST_F(TlsTest, TheFolderFirstAndTheBundleOnlyForAnUnknownIssuer) {
  const std::string our_dir = dir_.path() + "/ours/hashed";
  const std::string their_dir = dir_.path() + "/theirs/hashed";
  const std::string unreadable = dir_.path() + "/not-pem.crt";
  { std::ofstream(unreadable) << "no certificate in here\n"; }
  struct Case {
    const char* name;
    std::string cert_file;
    std::string cert_dir;
    std::string payload;  // empty: a GET
    bool trusted;
  };
  const Case cases[] = {
      {"our folder; a bundle that fails whenever it is read", unreadable,
       our_dir, "", true},
      {"our CA only in the bundle", ours_.ca_file, their_dir, "", true},
      {"our CA only in the bundle, a request with a body", ours_.ca_file,
       their_dir, "the body", true},
      {"neither knows our CA", theirs_.ca_file, their_dir, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(Transport(
        {{"SSL_CERT_FILE", c.cert_file}, {"SSL_CERT_DIR", c.cert_dir}}));
    const std::string want = c.payload.empty() ? "hello over tls" : c.payload;
    const int before = requests_.load();
    // The second request of the transport finds the same trust.
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      Result<std::string> got = Ask(client, c.payload);
      if (!c.trusted) {
        ASSERT_FALSE(got.ok());
        EXPECT_NE(got.err.Text().find("certificate"), std::string::npos)
            << got.err.Text();
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.err.Text();
      EXPECT_EQ(got.value, want);
    }
    EXPECT_EQ(requests_.load() - before, c.trusted ? 2 : 0);
  }
}

// Through a proxy's tunnel the CONNECT goes out before the peer's
// handshake; the request itself still has not, so the bundle is tried too.
// The peer's certificate names 127.0.0.1, not the host asked for: what
// shows that the second try took the bundle is that the chain then passes
// and the name is what fails.
TEST_F(TlsTest, ThroughATunnelTheBundleIsTriedToo) {
  testing::TestProxy proxy(testing::ProxyAct::kTunnel, "", port_);
  Client client(Transport({{"SSL_CERT_FILE", ours_.ca_file},
                           {"SSL_CERT_DIR", dir_.path() + "/theirs/hashed"},
                           {"https_proxy", proxy.Url()}}));
  Request req;
  req.url = "https://hub.invalid:" + std::to_string(port_) + "/hello";
  Result<Response> r = client.Do(std::move(req));
  ASSERT_FALSE(r.ok());
  const std::string text = r.err.Text();
  EXPECT_NE(text.find("subject name"), std::string::npos) << text;
  EXPECT_EQ(text.find("issuer"), std::string::npos) << text;
  EXPECT_EQ(proxy.Lines().size(), 2u);  // a CONNECT for each try
  EXPECT_EQ(requests_.load(), 0);
}

TEST_F(TlsTest, UnknownCaIsRefusedByTheMachineStore) {
  // The machine's own store has never heard of the test's CA.
  Result<std::string> got = Get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err.Text().find("certificate"), std::string::npos)
      << got.err.Text();
}

}  // namespace
}  // namespace vorn::http
