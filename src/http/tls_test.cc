// The libcurl transport against a real TLS server on loopback whose CA the
// test makes, trusted (or not) through the store the transport chooses.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <map>
#include <thread>

#include "base/testing/temp_dir.h"
#include "http/http.h"
#include "http/test_pki.h"

namespace vorn::http {
namespace {

// The server presents the certificate from ours_, while theirs_ only supplies a CA that did not
// issue it. That lets a case tell a store that holds the right CA from one that merely holds some
// CA.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::OursAndTheirs pkis = testing::MakeOursAndTheirs(dir_.path());
    ours_ = std::move(pkis.ours);
    theirs_ = std::move(pkis.theirs);

    // The constructor loads the certificate and key, so both files must exist by now; is_valid()
    // is false when they do not load.
    server_ = std::make_unique<httplib::SSLServer>(ours_.cert_file.c_str(),
                                                   ours_.key_file.c_str());
    ASSERT_TRUE(server_->is_valid());
    server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("hello over tls", "text/plain");
    });
    // Binding happens before the thread starts, so port_ is settled before a test reads it, and a
    // client that connects before the accept loop runs waits in the socket's queue.
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
  }
  void TearDown() override {
    // stop() makes listen_after_bind return, so it has to precede the join. Both checks matter
    // because gtest runs TearDown even after a failed assertion in SetUp, when the thread may
    // never have started.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // One GET through a fresh transport with `vars` as the run's variables,
  // which chooses its store anew.
  Result<std::string> Get(std::map<std::string, std::string> vars = {}) {
    TransportOptions options;
    options.environ = vorn::Environ::Of(std::move(vars));
    Client client(NewCurlTransport(std::move(options)));
    Request req;
    req.url = "https://127.0.0.1:" + std::to_string(port_) + "/hello";
    Result<Response> r = client.Do(std::move(req));
    if (!r.ok()) return r.err;
    // The result is held rather than returned at once, so the body is closed whether or not
    // reading it succeeded.
    Result<std::string> body = ReadAll(*r.value.body);
    (void)r.value.body->Close();
    return body;
  }

  // Declared first and so destroyed last, after the members that use files in it.
  vorn::testing::TempDir dir_{"vornadm-tls"};
  testing::TestPki ours_;
  testing::TestPki theirs_;
  std::unique_ptr<httplib::SSLServer> server_;
  int port_ = 0;
  std::thread thread_;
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

TEST_F(TlsTest, UnknownCaIsRefusedByTheMachineStore) {
  // The machine's own store has never heard of the test's CA.
  Result<std::string> got = Get();
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err.Text().find("certificate"), std::string::npos)
      << got.err.Text();
}

}  // namespace
}  // namespace vorn::http
