// vorn-local when its database fails: a damaged file is refused at start and
// left as it is, and a store that fails while serving is answered 500, never
// as if it held nothing, and changes nothing. Black-box: the real vorn-local
// on ports the kernel picks, its database reached from outside with SQLite
// as a second process would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "local/api/auth.h"
#include "local/testing/local_cloud.h"
#include "local/testing/sqlite_db.h"
#include "tests/harness.h"

namespace vorn::local {
namespace {

using testing::Db;
using ::testing::HasSubstr;
using testing::kIdleApp;
using testing::LocalTest;
using ::testing::Not;

constexpr char kDbName[] = "vorn-local.db";

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Every row a user keeps, table by table: what a failing request must
// leave as it was. (The run log and tokens are the service's own
// bookkeeping.)
std::string Snapshot(Db& db) {
  std::string out;
  for (const char* table :
       {"accounts", "keys", "apps", "acl", "envs", "versions", "instances",
        "buildlogs", "uploads", "pushes", "meta"}) {
    out += std::string(table) + ":\n" +
           db.Exec(std::string("SELECT * FROM ") + table + " ORDER BY 1, 2");
  }
  return out;
}

// A data folder whose database has pages overwritten: vorn-local refuses to
// start on it, names the file and what to do, and writes nothing to it.
TEST_F(LocalTest, ADamagedDatabaseIsRefusedAndLeftAsItIs) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "keeper"}).exit_code, 0);
  service_.reset();
  const std::string good = data_.path() + "/data/" + kDbName;
  int64_t page_size = 0;
  std::vector<int64_t> roots;
  {
    Db db(good);
    // Everything into the main file, so that a copy of it is the whole
    // database.
    db.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    page_size = std::stoll(db.Exec("PRAGMA page_size"));
    for (const char* table : {"apps", "accounts"}) {
      roots.push_back(std::stoll(db.Exec(
          std::string("SELECT rootpage FROM sqlite_master WHERE name = '") +
          table + "'")));
    }
  }
  const std::string intact = ReadBytes(good);
  ASSERT_GT(intact.size(), static_cast<size_t>(page_size * 3));

  struct Case {
    const char* what;
    int64_t offset;
    int64_t length;
  };
  const Case cases[] = {
      {"the file's header", 0, 100},
      {"the root page of apps", (roots[0] - 1) * page_size, page_size},
      {"half the root page of accounts", (roots[1] - 1) * page_size + 8,
       page_size / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    harness::TempDir folder;
    const std::string data = folder.path() + "/data";
    std::filesystem::create_directories(data);
    std::string damaged = intact;
    damaged.replace(static_cast<size_t>(c.offset),
                    static_cast<size_t>(c.length),
                    static_cast<size_t>(c.length), '\xa5');
    const std::string file = data + "/" + kDbName;
    WriteBytes(file, damaged);

    harness::Invocation run;
    run.binary = VORN_LOCAL_BIN;
    run.args = ServiceArgs(data, {"--hosts-file", folder.path() + "/h.json"});
    run.home = folder.path();
    const harness::RunResult r = harness::Run(run);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_THAT(r.out, Not(HasSubstr("vorn-local: ready")));
    EXPECT_THAT(r.err, HasSubstr("the database " + file + " is damaged"));
    EXPECT_THAT(r.err, HasSubstr("restore the file from a copy"));
    EXPECT_TRUE(ReadBytes(file) == damaged) << "the damaged file was written";
    EXPECT_FALSE(std::filesystem::exists(folder.path() + "/h.json"));
  }
}

// A table the service cannot read while it serves: each request that needs
// it is answered 500 (not with an empty list, an unknown app or a refused
// credential), the tool reports a failure, and no row changes.
TEST_F(LocalTest, StoreErrorsWhileServingAre500AndWriteNothing) {
  Start();
  PasswordLogin();
  ASSERT_EQ(Vornadm({"reg", "keeper"}).exit_code, 0);
  harness::TempDir src;
  src.WriteFile("vorn.yaml", kIdleApp);
  ASSERT_EQ(Vornadm({"build", "keeper", "-f", src.path()}).exit_code, 0);
  ASSERT_THAT(WaitForBuild("keeper"), HasSubstr("state: build success"));
  const std::string token = Token();
  ASSERT_FALSE(token.empty());
  const std::string ak = service_->Printed("access key");
  const std::string sk = service_->Printed("secret key");

  Db db(data_.path() + "/data/" + kDbName);
  const std::string before = Snapshot(db);
  struct Case {
    const char* table;
    const char* method;
    std::string path;
    bool signed_request;            // an access-key signature, not the token
    std::vector<std::string> tool;  // a vornadm run that must fail; or none
  };
  const Case cases[] = {
      {"apps", "GET", "/v1/vorn/vorns", false, {"list"}},
      {"instances", "GET", "/v1/vorn/vorns/keeper", false, {"state", "keeper"}},
      {"versions",
       "POST",
       "/v1/vorn/vorns/keeper?version=1",
       false,
       {"version", "keeper", "-c", "-v", "1"}},
      {"versions", "GET", "/v1/vorn/vorns/keeper/imageinfo", false, {}},
      {"tokens", "GET", "/v1/vorn/vorns", false, {}},
      {"keys", "GET", "/v1/vorn/vorns", true, {}},
  };
  httplib::Client hub = Client("vornhub");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + " " + c.method + " " + c.path);
    db.Exec(std::string("ALTER TABLE ") + c.table + " RENAME TO hidden");
    httplib::Headers auth = Bearer(token);
    if (c.signed_request) {
      const std::string data = c.path + "\n";
      auth = {{"Authorization", "Mivo " + ak + ":" + Sign(sk, data)}};
    }
    auto res = std::string(c.method) == "GET"
                   ? hub.Get(c.path, auth)
                   : hub.Post(c.path, auth, "", "text/plain");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500) << res->body;
    EXPECT_EQ(res->body, R"({"error":"db access error, try again later."})");
    if (!c.tool.empty()) {
      const harness::RunResult r = Vornadm(c.tool);
      EXPECT_NE(r.exit_code, 0) << r.out << r.err;
      EXPECT_THAT(r.out, Not(HasSubstr("You do not have any instance")));
    }
    db.Exec(std::string("ALTER TABLE hidden RENAME TO ") + c.table);
  }
  EXPECT_EQ(Snapshot(db), before);
  // Whole again, it serves as before.
  auto res = hub.Get("/v1/vorn/vorns", Bearer(token));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"(["keeper"])");
}

}  // namespace
}  // namespace vorn::local
