// The trust store the binary picks on the machine, without SSL_CERT_*: the
// test hides the machine's certificate paths in a private mount namespace
// and lays out a store of its own there, as Debian does or where another
// distribution keeps its bundle.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include "http/test_pki.h"
#include "tests/hub_fixture.h"

namespace vorn::harness {
namespace {

// Mounts an empty folder over every place a distribution keeps its CA store,
// copies $BUNDLE to $BUNDLE_AT when given and the files of the folder
// $HASHED into /etc/ssl/certs when given, then runs the rest of the line.
constexpr char kHideStores[] =
    "mount --make-rprivate / || exit 90; "
    "for d in /etc/ssl /etc/pki /var/lib/ca-certificates; do "
    "  [ -d \"$d\" ] && { mount -t tmpfs vornadm-test \"$d\" || exit 91; }; "
    "done; "
    "if [ -n \"$BUNDLE\" ]; then "
    "  mkdir -p \"$(dirname \"$BUNDLE_AT\")\" && cp \"$BUNDLE\" \"$BUNDLE_AT\" "
    "  || exit 92; "
    "fi; "
    "if [ -n \"$HASHED\" ]; then "
    "  mkdir -p /etc/ssl/certs && cp \"$HASHED\"/* /etc/ssl/certs/ || exit 93; "
    "fi; "
    "exec \"$@\"";

class HiddenStoreTest : public HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    if (geteuid() != 0)
      GTEST_SKIP() << "needs root for a private mount namespace";
    Invocation probe;
    probe.binary = "/usr/bin/unshare";
    probe.args = {"-m", "sh", "-c", kHideStores, "sh", "true"};
    RunResult r = harness::Run(probe);
    if (r.exit_code != 0) {
      GTEST_SKIP() << "no private mount namespace here (exit " << r.exit_code
                   << "): " << r.err;
    }
    http::testing::OursAndTheirs pkis =
        http::testing::MakeOursAndTheirs(home_.path());
    pki_ = std::move(pkis.ours);
    their_ca_ = pkis.theirs.ca_file;
    tls_ = std::make_unique<httplib::SSLServer>(pki_.cert_file.c_str(),
                                                pki_.key_file.c_str());
    ASSERT_TRUE(tls_->is_valid());
    tls_->Get(Hub("/vorns"),
              [this](const httplib::Request&, httplib::Response& res) {
                ++tls_requests_;
                res.set_content(R"(["alpha"])", "application/json");
              });
    int port = tls_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    tls_thread_ = std::thread([this] { tls_->listen_after_bind(); });
    home_.WriteFile("tls-hosts.json", R"({"vornhub": "https://127.0.0.1:)" +
                                          std::to_string(port) +
                                          R"(/v1/vorn"})");
  }
  void TearDown() override {
    if (tls_) tls_->stop();
    if (tls_thread_.joinable()) tls_thread_.join();
  }

  // `vornadm list` with the stores hidden; `bundle_at` receives `bundle`
  // (the test's CA when empty) when not empty, and /etc/ssl/certs the
  // files of `hashed` when not empty.
  RunResult ListHidden(const std::string& hosts, const std::string& bundle_at,
                       const std::string& bundle = "",
                       const std::string& hashed = "") {
    Invocation invocation;
    invocation.binary = "/usr/bin/unshare";
    invocation.args = {"-m",         "sh",   "-c",       kHideStores, "sh",
                       BinaryPath(), "list", "--config", hosts};
    invocation.home = home_.path();
    if (!bundle_at.empty()) {
      invocation.env["BUNDLE"] = bundle.empty() ? pki_.ca_file : bundle;
      invocation.env["BUNDLE_AT"] = bundle_at;
    }
    if (!hashed.empty()) invocation.env["HASHED"] = hashed;
    return harness::Run(invocation);
  }

  http::testing::TestPki pki_;
  std::string their_ca_;  // another authority's CA file
  std::unique_ptr<httplib::SSLServer> tls_;
  std::thread tls_thread_;
  std::atomic<int> tls_requests_{0};
};

TEST_F(HiddenStoreTest, BundleAtAnotherDistributionsPath) {
  for (const char* path : {"/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem",
                           "/etc/pki/tls/certs/ca-bundle.crt"}) {
    SCOPED_TRACE(path);
    if (std::string(path).rfind("/etc/pki", 0) == 0 &&
        access("/etc/pki", F_OK) != 0) {
      continue;  // nothing to mount over: the path cannot be made here
    }
    RunResult r = ListHidden(home_.path() + "/tls-hosts.json", path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "alpha\n");
    EXPECT_EQ(r.err, "");
  }
}

// Debian's layout: the hashed folder /etc/ssl/certs holding the bundle
// ca-certificates.crt. A peer the folder knows is trusted without the
// bundle being read (here it is no PEM at all, which fails any handshake
// that reads it); a CA that is only in the bundle, appended without a
// rehash, is trusted after a second handshake.
TEST_F(HiddenStoreTest, DebiansFolderFirstAndItsBundleOnlyForAnUnknownIssuer) {
  constexpr char kBundle[] = "/etc/ssl/certs/ca-certificates.crt";
  home_.WriteFile("not-pem.crt", "no certificate in here\n");
  struct Case {
    const char* name;
    std::string bundle;
    std::string hashed;
  } cases[] = {
      {"our CA in the folder, a bundle that fails whenever it is read",
       home_.path() + "/not-pem.crt", home_.path() + "/ours/hashed"},
      {"our CA only in the bundle", pki_.ca_file,
       home_.path() + "/theirs/hashed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = ListHidden(home_.path() + "/tls-hosts.json", kBundle,
                             c.bundle, c.hashed);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "alpha\n");
    EXPECT_EQ(r.err, "");
  }
  // Another authority in both: refused, and nothing reached the peer.
  RunResult r = ListHidden(home_.path() + "/tls-hosts.json", kBundle, their_ca_,
                           home_.path() + "/theirs/hashed");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  EXPECT_EQ(tls_requests_.load(), 2);
}

TEST_F(HiddenStoreTest, NoStoreAtAll) {
  RunResult r = ListHidden(home_.path() + "/tls-hosts.json", "");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("set SSL_CERT_FILE"), std::string::npos) << r.err;
  EXPECT_EQ(tls_requests_.load(), 0);
}

TEST_F(HiddenStoreTest, PlainHttpNeedsNoStore) {
  server_.Reply("GET", Hub("/vorns"), 200, R"(["beta"])");
  RunResult r = ListHidden(hosts_file_, "");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "beta\n");
}

}  // namespace
}  // namespace vorn::harness
