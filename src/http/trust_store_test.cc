/*
 * Runs the choice of a CA store against made-up folders and a substitute environment, so the
 * machine's own certificates and variables play no part. The files hold just "x", because the
 * choice goes by names and by whether a file opens, not by contents. The tests cover which file
 * and folder win, the error when nothing is found, and the naming rule for hash links.
 */
#include "http/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/testing/temp_dir.h"

namespace vorn::http {
namespace {

namespace fs = std::filesystem;

// Gives a test its own temporary folder to build places in. Touch creates the parent folders
// first, because an ofstream does not make them.
class TrustStoreTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Touch(const std::string& rel) const {
    fs::create_directories(fs::path(Path(rel)).parent_path());
    std::ofstream(Path(rel)) << "x";
  }

  vorn::testing::TempDir tmp_{"vornadm-store"};
  // Reads tmp_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string root_ = tmp_.path();
};

TEST_F(TrustStoreTest, OrderOfChoice) {
  // Folders: "empty" has no entries, "plain" only a bundle-like file,
  // "hashed" a hash link; bundles: "none.pem" is missing.
  fs::create_directories(Path("empty"));
  Touch("plain/ca-bundle.crt");
  Touch("hashed/1a2b3c4d.0");
  Touch("bundle.pem");
  Touch("second.pem");

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::vector<std::string> dirs;
    std::vector<std::string> bundles;
    TrustStore want;
  };
  const Case cases[] = {
      {"the hashed folder comes with the distribution's bundle",
       {},
       {"empty", "plain", "hashed"},
       {"none.pem", "bundle.pem", "second.pem"},
       {Path("bundle.pem"), Path("hashed")}},
      {"a hashed folder without any bundle",
       {},
       {"empty", "hashed"},
       {"none.pem"},
       {"", Path("hashed")}},
      {"folders without hash links fall through to the bundles",
       {},
       {"empty", "plain", "missing"},
       {"none.pem", "second.pem", "bundle.pem"},
       {Path("second.pem"), ""}},
      {"SSL_CERT_FILE alone: no folder at all",
       {{"SSL_CERT_FILE", "/x/file.pem"}},
       {"hashed"},
       {"bundle.pem"},
       {"/x/file.pem", ""}},
      {"SSL_CERT_DIR alone: no bundle at all",
       {{"SSL_CERT_DIR", "/x/a:/x/b"}},
       {"hashed"},
       {"bundle.pem"},
       {"", "/x/a:/x/b"}},
      {"both variables, as given",
       {{"SSL_CERT_FILE", "/x/f"}, {"SSL_CERT_DIR", "/x/d"}},
       {},
       {},
       {"/x/f", "/x/d"}},
      {"empty variables count as unset",
       {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}},
       {"hashed"},
       {},
       {"", Path("hashed")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustStorePlaces places;
    for (const auto& d : c.dirs) places.hashed_dirs.push_back(Path(d));
    for (const auto& b : c.bundles) places.bundles.push_back(Path(b));
    // The returned pointer goes into the case's own map, which outlives the call. Null stands for
    // an unset variable, as distinct from one that is set but empty.
    auto env = [&c](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    vorn::Result<TrustStore> got = ChooseTrustStore(env, places);
    ASSERT_TRUE(got.ok()) << got.err.Text();
    EXPECT_EQ(got.value.ca_file, c.want.ca_file);
    EXPECT_EQ(got.value.ca_dir, c.want.ca_dir);
  }
}

// The name "1a2b3c4d.txt" has the eight hex digits and the dot but no number after it, so the
// folder does not count. The missing places are passed over without an error of their own.
TEST_F(TrustStoreTest, NothingFoundNamesTheWayOut) {
  Touch("plain/cert.txt");
  Touch("plain/1a2b3c4d.txt");
  TrustStorePlaces places{{Path("plain"), Path("missing")},
                          {Path("missing.pem")}};
  vorn::Result<TrustStore> got =
      ChooseTrustStore([](const char*) { return nullptr; }, places);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.err.Text().find("set SSL_CERT_FILE"), std::string::npos)
      << got.err.Text();
}

TEST(TrustStore, HashLinkNames) {
  vorn::testing::TempDir tmp("vornadm-hash");
  const std::string dir = tmp.path() + "/certs";
  struct Case {
    const char* file;
    bool hashed;
  };
  // "5ad8a5d6." and "5ad8a5d.0" have nine characters, one short of the least possible name; the
  // other false cases fail on a character that is not a hex digit or, after the dot, not a decimal
  // one.
  const Case cases[] = {
      {"5ad8a5d6.0", true},      {"ABCDEF01.12", true}, {"5ad8a5d6.", false},
      {"5ad8a5d.0", false},      {"5ad8a5dg.0", false}, {"5ad8a5d6.r0", false},
      {"5ad8a5d6.0.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // A hash link left by an earlier case would make the false ones come out true.
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir + "/" + c.file) << "x";
    EXPECT_EQ(IsHashedCertDir(dir), c.hashed);
  }
}

}  // namespace
}  // namespace vorn::http
