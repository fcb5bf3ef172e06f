// The store over data folders as they are found: one made by the
// vorn-local before schema versions (schema 0) and one of schema 2 (one key
// pair per account), migrated on open; a fresh one; one written by a newer
// vorn-local, which is refused untouched.
#include "local/state/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "local/state/host_ids.h"
#include "local/state/password.h"
#include "tests/harness.h"

namespace vorn::local {
namespace {

// A data folder made by the vorn-local of schema 0: its kSchema exactly.
constexpr char kTodaysSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(
  key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS accounts(
  uid INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, password TEXT NOT NULL,
  access_key TEXT UNIQUE NOT NULL, secret_key TEXT NOT NULL,
  admin INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens(
  access_token TEXT PRIMARY KEY, refresh_token TEXT NOT NULL,
  uid INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  refresh_token TEXT PRIMARY KEY, uid INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS apps(
  name TEXT PRIMARY KEY, owner INTEGER NOT NULL, acl_mode INTEGER NOT NULL,
  descr TEXT NOT NULL, create_time INTEGER NOT NULL,
  method INTEGER NOT NULL DEFAULT 0, url TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 0, flavor TEXT NOT NULL DEFAULT 'M0C1',
  max_dup INTEGER NOT NULL DEFAULT 10, next_version INTEGER NOT NULL DEFAULT 1,
  base_image TEXT NOT NULL DEFAULT '', resource_entry TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS acl(
  app TEXT NOT NULL, uid INTEGER NOT NULL, PRIMARY KEY(app, uid));
CREATE TABLE IF NOT EXISTS envs(
  app TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(app, key));
CREATE TABLE IF NOT EXISTS versions(
  app TEXT NOT NULL, version INTEGER NOT NULL, state INTEGER NOT NULL,
  create_at INTEGER NOT NULL, descr TEXT NOT NULL, source TEXT NOT NULL,
  log_id TEXT NOT NULL, PRIMARY KEY(app, version));
CREATE TABLE IF NOT EXISTS instances(
  app TEXT NOT NULL, idx INTEGER NOT NULL, state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '', flavor TEXT NOT NULL,
  version INTEGER NOT NULL, started_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL, PRIMARY KEY(app, idx));
CREATE TABLE IF NOT EXISTS runlog(
  id INTEGER PRIMARY KEY, app TEXT NOT NULL, ts INTEGER NOT NULL,
  line TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS runlog_app_ts ON runlog(app, ts);
CREATE TABLE IF NOT EXISTS buildlogs(
  id TEXT PRIMARY KEY, app TEXT NOT NULL, version INTEGER NOT NULL,
  text TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS uploads(
  token TEXT PRIMARY KEY, app TEXT NOT NULL, uid INTEGER NOT NULL,
  key TEXT NOT NULL, deadline INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS pushes(
  image_name TEXT PRIMARY KEY, app TEXT NOT NULL, uid INTEGER NOT NULL,
  descr TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0);
)sql";

// Plain SQLite on the store's database file, beside the Store.
class Db {
 public:
  // sqlite3_open hands back a handle even when it fails, so its message can be read here and the
  // destructor still has something to close. A missing file is created empty, but a missing folder
  // is a failure: the folder has to exist first.
  explicit Db(const std::string& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    }
  }
  // Closing works only when no statement is still open, which is why Rows finalizes what it
  // prepared. A temporary such as Db(File()).Exec(...) closes at the end of its statement, before
  // the next Store::Open runs.
  ~Db() { sqlite3_close(db_); }
  // The handle has one owner: a copy would close it a second time.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Takes several statements separated by semicolons and stops at the first that fails; without a
  // BEGIN in `sql`, those before it stay written. A failure marks the test as failed but does not
  // end it.
  void Exec(const std::string& sql) {
    // sqlite3_exec allocates the message on failure and the caller frees it; sqlite3_free takes
    // the null of a success as well.
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
    }
    sqlite3_free(err);
  }

  // Every row of `sql`, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    // Just the first statement in `sql` is compiled and run. SQL that does not compile gives no
    // rows but also fails the test, so a check for an empty result cannot pass because of a typing
    // error.
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    // On failure `stmt` stays null, so the early return has nothing to finalize.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // SQLite owns this text and may drop it at the next step or at the finalize, so it is
        // copied into a std::string at once.
        const auto* text =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
        row.push_back(text != nullptr ? text : "NULL");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // -1 stands for a version that could not be read. It cannot be mistaken for 0, which is what
  // SQLite reports for a database that never set one and so what a schema 0 folder has.
  int64_t UserVersion() {
    auto rows = Rows("PRAGMA user_version");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
  }

  // Tables with their columns (name, type, not null, default, key) and
  // indexes with their columns: what a reader of the database relies on.
  std::map<std::string, std::vector<std::vector<std::string>>> Layout() {
    // The keys of the map tell kind, name and table, as in "index runlog_app_idx_id on runlog";
    // two databases can then be compared with ==. The name filter leaves out the indexes SQLite
    // makes itself for PRIMARY KEY and UNIQUE.
    std::map<std::string, std::vector<std::vector<std::string>>> out;
    for (const auto& t : Rows("SELECT type, name, tbl_name FROM sqlite_master "
                              "WHERE name NOT LIKE 'sqlite_%' ORDER BY name")) {
      const std::string pragma = t[0] == "table" ? "table_info" : "index_info";
      auto cols = Rows("PRAGMA " + pragma + "(" + t[1] + ")");
      // Only the number is dropped. The columns stay in their order in the vector, so two tables
      // with the same columns in another order still compare as different.
      for (auto& c : cols) c.erase(c.begin());  // the position: cid, seqno
      out[t[0] + " " + t[1] + " on " + t[2]] = cols;
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// gtest builds a new fixture for each test, so a test begins without a data folder: Open() then
// makes a fresh one, unless one of the Make functions has laid down an older one first. Those
// build on each other, 4 on 2 and 2 on 0, so a row added to MakeTodaysFolder turns up in the later
// schemas too.
class StoreSchemaTest : public ::testing::Test {
 protected:
  std::string Dir() const { return tmp_.path() + "/data"; }
  std::string File() const { return Dir() + "/vorn-local.db"; }

  // The folder as the vorn-local of schema 0 left it, with one row of each
  // kind a user would have.
  void MakeTodaysFolder() {
    // SQLite does not make folders, so this has to come before the Db below.
    std::filesystem::create_directories(Dir() + "/archives");
    Db db(File());
    // WAL mode is recorded in the database file itself, so the store finds the file already in it
    // after this connection has closed.
    db.Exec("PRAGMA journal_mode=WAL");
    db.Exec(kTodaysSchema);
    // Columns left out here, such as flavor and max_dup of the app, take the defaults of the old
    // schema, and the tests look for those after the migration. The time 6000000000 does not fit
    // in 32 bits, so a narrowing on the way would show.
    db.Exec(
        "INSERT INTO accounts(uid, email, password, access_key, secret_key) "
        "VALUES(1001, 'demo@vorn.local', 'pw', 'AK1', 'SK1');"
        "INSERT INTO apps(name, owner, acl_mode, descr, create_time, version, "
        "next_version) VALUES('hello', 1001, 1, 'the app', 5000000000, 1, 2);"
        "INSERT INTO versions(app, version, state, create_at, descr, source, "
        "log_id) VALUES('hello', 1, 2, 6000000000, 'v one', 'src/hello/a.tar', "
        "'log1');"
        "INSERT INTO instances(app, idx, state, flavor, version, started_at, "
        "created_at) VALUES('hello', 1, 'Running', 'M1C1', 1, 70, 60);"
        "INSERT INTO runlog(app, ts, line) VALUES('hello', 80, "
        "'instance 1 started');"
        "INSERT INTO buildlogs(id, app, version, text) VALUES('log1', 'hello', "
        "1, 'build success\n');");
    // An ASSERT in a helper returns from the helper only; the test that called it runs on, though
    // it is marked as failed.
    ASSERT_EQ(db.UserVersion(), 0);
  }

  // The folder as the vorn-local of schema 2 left it: schema 0 with that
  // step's columns, and a second account.
  void MakeSchema2Folder() {
    MakeTodaysFolder();
    Db db(File());
    // SQLite adds a NOT NULL column to a table only with a default that is not NULL. The run log
    // line that is already there thus gets idx 0 and the version an empty run_spec.
    db.Exec(
        "ALTER TABLE runlog ADD COLUMN idx INTEGER NOT NULL DEFAULT 0;"
        "CREATE INDEX runlog_app_idx_id ON runlog(app, idx, id);"
        "ALTER TABLE versions ADD COLUMN run_spec TEXT NOT NULL DEFAULT '';"
        "INSERT INTO accounts(uid, email, password, access_key, secret_key) "
        "VALUES(1002, 'other@vorn.local', 'pw2', 'AK2', 'SK2');"
        "PRAGMA user_version = 2;");
  }

  // The folder as the vorn-local of schema 4 left it: schema 2 with the
  // steps to 4, plain passwords, and refresh tokens without a date.
  void MakeSchema4Folder() {
    MakeSchema2Folder();
    Db db(File());
    // The keys are copied from the accounts with 100 as their date, so an account's pair is in
    // both tables. A1 points at R1 and both belong to 1001, while R2 belongs to 1002, so a mix-up
    // of owners in the migration would be seen.
    db.Exec(
        "CREATE TABLE keys(access_key TEXT PRIMARY KEY, uid INTEGER NOT NULL, "
        "secret_key TEXT NOT NULL, created_at INTEGER NOT NULL, "
        "revoked INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX keys_uid ON keys(uid);"
        "INSERT INTO keys(access_key, uid, secret_key, created_at) "
        "SELECT access_key, uid, secret_key, 100 FROM accounts;"
        "ALTER TABLE apps ADD COLUMN host_id INTEGER NOT NULL DEFAULT 0;"
        "INSERT INTO refresh_tokens(refresh_token, uid) VALUES('R1', 1001), "
        "('R2', 1002);"
        "INSERT INTO tokens(access_token, refresh_token, uid, expires_at) "
        "VALUES('A1', 'R1', 1001, 0);"
        "PRAGMA user_version = 4;");
  }

  // EXPECT is used because ASSERT needs a function that returns void. Callers check the pointer
  // for null themselves. Tests that want the open to fail call Store::Open directly, as this
  // helper would record the failure.
  std::unique_ptr<Store> Open() {
    auto store = Store::Open(Dir(), false);
    EXPECT_TRUE(store.ok()) << store.err.Text();
    return std::move(store.value);
  }

  // Members of a derived fixture are destroyed before this one, so a store kept there is closed
  // while the folder object still exists.
  harness::TempDir tmp_;
};

// Goes through the whole chain of migrations, from 0 to the current schema, and reads the old rows
// with the store's own look-ups rather than with SQL: a column that was kept but is read wrongly
// fails here too.
TEST_F(StoreSchemaTest, TodaysFolderIsMigratedAndItsRowsFound) {
  MakeTodaysFolder();
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);

  std::vector<AccountRow> accounts = store->Accounts().value;
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0].uid, 1001u);
  EXPECT_EQ(accounts[0].email, "demo@vorn.local");
  EXPECT_EQ(accounts[0].secret_key, "SK1");
  // The folder held the plain "pw" and the open has replaced it with a hash, so the check goes
  // through PasswordMatches and not through a comparison of texts.
  EXPECT_TRUE(PasswordMatches(accounts[0].password_hash, "pw"));

  std::optional<App> app = store->LoadApp("hello").value;
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(app->owner, 1001u);
  EXPECT_EQ(app->acl_mode, 1);
  EXPECT_EQ(app->desc, "the app");
  EXPECT_EQ(app->version, 1);
  EXPECT_EQ(app->next_version, 2);
  EXPECT_EQ(app->flavor, "M0C1");  // the column's default
  EXPECT_EQ(app->max_dup, 10);

  std::optional<VersionRow> v = store->Version("hello", 1).value;
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->state, 2);
  EXPECT_EQ(v->create_at, 6000000000);
  EXPECT_EQ(v->source, "src/hello/a.tar");
  EXPECT_EQ(v->log_id, "log1");
  EXPECT_EQ(v->run_plan, "");  // new column, its default
  EXPECT_EQ(store->VersionsInState(2).value.size(), 1u);

  std::vector<InstanceRow> instances = store->Instances("hello", 1, 10).value;
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].state, "Running");
  EXPECT_EQ(instances[0].flavor, "M1C1");
  EXPECT_EQ(instances[0].started_at, 70);
  EXPECT_EQ(instances[0].created_at, 60);
  // The old row holds the text 'Running'; finding it by kRunning shows that the constant still
  // matches what old folders have stored.
  EXPECT_EQ(store->InstancesInState(kRunning).value.size(), 1u);

  // The line was written at 80, so the start of the range is included.
  std::vector<RunLogLine> lines = store->RunLog("hello", 80, 81).value;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "instance 1 started");
  EXPECT_EQ(lines[0].idx, 0);  // new column: a line of the app itself
  EXPECT_EQ(store->BuildLogText("log1").value, "build success\n");

  // The new columns take what is written to them.
  ASSERT_FALSE(store->SetVersionOutcome("hello", 1, 3, R"({"argv":["x"]})"));
  EXPECT_EQ(store->Version("hello", 1).value->run_plan, R"({"argv":["x"]})");
  // A call that returns a plain Error gives true on failure, so ASSERT_FALSE here and further down
  // means that the call succeeded.
  ASSERT_FALSE(store->AppendRunLogs({{"hello", 2, 90, "from instance 2"}}));
  // The app now has a line at 80 from the old folder and one at 90; a tail of one must be the
  // newer.
  lines = store->RunLogTail("hello", 1).value;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].idx, 2);
  EXPECT_EQ(lines[0].line, "from instance 2");

  // The store is closed first, so the version is read by another connection from what was really
  // left on disk.
  store.reset();
  EXPECT_EQ(Db(File()).UserVersion(), kSchemaVersion);
}

// Migrating and creating are two ways to the same tables. This holds them together: a column or
// index added to one of them alone makes the layouts differ.
TEST_F(StoreSchemaTest, MigratedFolderHasTheLayoutOfAFreshOne) {
  harness::TempDir fresh;
  // The store is a temporary and is closed at the end of this statement, before its layout is
  // read.
  ASSERT_TRUE(Store::Open(fresh.path(), false).ok());
  const auto want = Db(fresh.path() + "/vorn-local.db").Layout();
  EXPECT_EQ(Db(fresh.path() + "/vorn-local.db").UserVersion(), kSchemaVersion);
  // Two empty layouts would be equal as well. These two lines show that Layout really lists
  // indexes and tables, among them some that schema 0 did not have.
  EXPECT_TRUE(want.count("index runlog_app_idx_id on runlog"));
  EXPECT_TRUE(want.count("table keys on keys"));
  // The starting schemas that are tried. A starting point added here needs its own branch below,
  // since anything but 0 and 2 builds a schema 4 folder.
  for (int from : {0, 2, 4}) {
    SCOPED_TRACE("from schema " + std::to_string(from));
    // Takes away the database of the round before, with any files SQLite keeps beside it, so that
    // the Make functions begin from nothing.
    std::filesystem::remove_all(Dir());
    if (from == 0) {
      MakeTodaysFolder();
    } else if (from == 2) {
      MakeSchema2Folder();
    } else {
      MakeSchema4Folder();
    }
    ASSERT_NE(Open(), nullptr);
    // The order of columns counts here. ALTER TABLE appends a column at the end, so the schema for
    // fresh folders must list it at the end too, in the order of the steps.
    EXPECT_EQ(Db(File()).Layout(), want);
    EXPECT_EQ(Db(File()).UserVersion(), kSchemaVersion);
  }
}

// Each account's one pair of schema 2 signs on as one of its keys, and
// further pairs and revocations are the account's own.
TEST_F(StoreSchemaTest, Schema2KeysBecomeTheAccountsFirstKeys) {
  MakeSchema2Folder();
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  for (const auto& [uid, ak, sk] :
       {std::tuple{1001u, "AK1", "SK1"}, std::tuple{1002u, "AK2", "SK2"}}) {
    SCOPED_TRACE(ak);
    std::vector<KeyRow> keys = store->KeysOf(uid).value;
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].access_key, ak);
    EXPECT_EQ(keys[0].secret_key, sk);
    EXPECT_FALSE(keys[0].revoked);
    // Schema 2 had no date for a key, so the migration has to supply one; the test asks only that
    // it is set.
    EXPECT_GT(keys[0].created_at, 0);
    std::optional<KeyRow> active = store->ActiveKey(ak).value;
    ASSERT_TRUE(active.has_value());
    EXPECT_EQ(active->uid, uid);
  }

  // The date 100 is on purpose older than the one the migration gave AK1: the listing below then
  // tells an order by date from an order of insertion.
  ASSERT_FALSE(store->AddKey({"AK1b", 1001, "SK1b", 100, false}));
  // An access key is unique across accounts.
  EXPECT_TRUE(store->AddKey({"AK2", 1001, "X", 100, false}));
  std::vector<std::string> names;
  for (const KeyRow& k : store->KeysOf(1001).value)
    names.push_back(k.access_key);
  EXPECT_EQ(names, (std::vector<std::string>{"AK1b", "AK1"}));  // by date

  // Another account's key is not revoked through this one.
  auto other = store->RevokeKey(1001, "AK2");
  // Finding no key to revoke is not an error: the call succeeds and its value says whether a key
  // was revoked.
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other.value);
  EXPECT_TRUE(store->ActiveKey("AK2").value.has_value());

  auto revoked = store->RevokeKey(1001, "AK1");
  ASSERT_TRUE(revoked.ok());
  EXPECT_TRUE(revoked.value);
  EXPECT_FALSE(store->ActiveKey("AK1").value.has_value());
  EXPECT_TRUE(store->ActiveKey("AK1b").value.has_value());
  // A second revocation changes nothing and therefore reports false, the same answer as for a key
  // of another account.
  auto again = store->RevokeKey(1001, "AK1");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value);
  // A revoked key stays in the list of its account with the mark set, at index 1 behind the older
  // AK1b; ActiveKey is what hides it.
  EXPECT_TRUE(store->KeysOf(1001).value[1].revoked);
}

// Schema 4 kept passwords as they were typed: after the migration each is
// a hash of that password, and the refresh tokens count from the
// migration.
TEST_F(StoreSchemaTest, Schema4PasswordsBecomeHashesAndRefreshTokensADate) {
  MakeSchema4Folder();
  // The clock is read on both sides of the open, so the date of the migration must lie between the
  // two and the test needs no allowance for a slow machine.
  const int64_t before = std::time(nullptr);
  std::unique_ptr<Store> store = Open();
  const int64_t after = std::time(nullptr);
  ASSERT_NE(store, nullptr);
  for (const auto& [uid, password] :
       {std::pair{1001u, "pw"}, std::pair{1002u, "pw2"}}) {
    SCOPED_TRACE(password);
    const std::string hash = store->Account(uid).value->password_hash;
    EXPECT_TRUE(IsPasswordHash(hash)) << hash;
    EXPECT_TRUE(PasswordMatches(hash, password));
    // "pw3" is neither account's password, which rules out a hash that matches whatever it is
    // given.
    EXPECT_FALSE(PasswordMatches(hash, "pw3"));
  }
  for (const auto& [token, uid] :
       {std::pair{"R1", 1001u}, std::pair{"R2", 1002u}}) {
    SCOPED_TRACE(token);
    std::optional<RefreshRow> row = store->RefreshToken(token).value;
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->uid, uid);
    EXPECT_GE(row->created_at, before);
    EXPECT_LE(row->created_at, after);
  }
  // The access token of the old folder still leads to its refresh token after the change to the
  // refresh token's table.
  EXPECT_EQ(store->Token("A1").value->refresh_token, "R1");
  // Refresh tokens issued from now on carry their own date.
  ASSERT_FALSE(store->IssueToken({"A2", "R3", 1001, 0}, true, 12345, 0));
  // 12345 is far from the present time, so the date must have come from the call and not from the
  // clock.
  EXPECT_EQ(store->RefreshToken("R3").value->created_at, 12345);
  store.reset();
  // The number is written out here, where other tests use kSchemaVersion: a further schema step
  // means changing this line as well.
  EXPECT_EQ(Db(File()).UserVersion(), 5);
}

// The hashing is part of the migration's one transaction: a row that
// cannot be written leaves every row, and the schema, as they were.
TEST_F(StoreSchemaTest, FailedHashingLeavesSchema4AsItWas) {
  MakeSchema4Folder();
  // Only the update of 1002 is refused, so that of 1001 may already have gone through.
  // RAISE(ABORT) undoes just the failing statement and leaves the transaction open; the rest is
  // undone only if the store rolls back.
  Db(File()).Exec(
      "CREATE TRIGGER refuse_second BEFORE UPDATE ON accounts "
      "WHEN OLD.uid = 1002 BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  auto store = Store::Open(Dir(), false);
  ASSERT_FALSE(store.ok());
  // SQLite's own message must reach the caller. It also proves that the open failed because of the
  // trigger and not for some other reason.
  EXPECT_NE(store.err.Text().find("refused"), std::string::npos)
      << store.err.Text();
  // A new connection sees only what was committed, so these checks show the state that the failed
  // open left in the file.
  Db db(File());
  EXPECT_EQ(db.UserVersion(), 4);
  EXPECT_EQ(
      db.Rows("SELECT uid, password FROM accounts ORDER BY uid"),
      (std::vector<std::vector<std::string>>{{"1001", "pw"}, {"1002", "pw2"}}));
  // No row means no such column: the change to the table was rolled back together with the
  // passwords.
  EXPECT_TRUE(db.Rows("SELECT 1 FROM pragma_table_info('refresh_tokens') "
                      "WHERE name = 'created_at'")
                  .empty());
}

// A password written plainly into a folder of this schema (by hand, say)
// is hashed when the folder is next opened; hashes stay as they are.
TEST_F(StoreSchemaTest, PlainPasswordsFoundAtOpenAreHashed) {
  // The folder is already of the current schema when it is opened again below, so no migration
  // step runs then. The hashing therefore has to be tied to the open itself and not to a step.
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  const std::string kept = HashPassword("kept-pw").value;
  ASSERT_TRUE(store
                  ->AddAccount({.email = "a@x",
                                .password_hash = kept,
                                .access_key = "A",
                                .secret_key = "S"})
                  .ok());
  store.reset();
  // Written past the store, straight into the table, as somebody with an SQLite shell would do it.
  // The store is closed by then, so the next open is the first to see the row.
  Db(File()).Exec(
      "INSERT INTO accounts(uid, email, password, access_key, secret_key) "
      "VALUES(2001, 'hand@x', 'by-hand-pw', 'AKH', 'SKH')");
  store = Open();
  ASSERT_NE(store, nullptr);
  const std::string hashed = store->Account(2001).value->password_hash;
  EXPECT_TRUE(PasswordMatches(hashed, "by-hand-pw")) << hashed;
  // The stored text must be the very one that was passed in. Hashing the hash again would leave an
  // account that no longer accepts "kept-pw".
  EXPECT_EQ(store->Account(kFirstUid).value->password_hash, kept);
}

// Adding an account must also make its first key usable: the sign-on looks the key up on its own,
// so an account without an active key could not be used.
TEST_F(StoreSchemaTest, NewAccountsKeyIsActive) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  auto uid = store->AddAccount({.email = "a@x",
                                .password_hash = "p",
                                .access_key = "A",
                                .secret_key = "S"});
  ASSERT_TRUE(uid.ok()) << uid.err.Text();
  std::optional<KeyRow> key = store->ActiveKey("A").value;
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->uid, uid.value);
  EXPECT_EQ(key->secret_key, "S");
  EXPECT_EQ(store->AccountByEmail("a@x").value->uid, uid.value);
  EXPECT_FALSE(store->AccountByEmail("b@x").value.has_value());
}

// Lines after a number, and of many only the newest, in their order.
TEST_F(StoreSchemaTest, RunLogAfterFollowsNewLines) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  // The line of the other app is put between the two on purpose. Line numbers run through the
  // whole table, so those of one app rise but need not follow one another.
  ASSERT_FALSE(store->AppendRunLogs(
      {{"app", 1, 1, "one"}, {"other", 1, 1, "x"}, {"app", 2, 2, "two"}}));
  // 0 lies below all line numbers, so this reads from the start.
  std::vector<NumberedRunLogLine> all = store->RunLogAfter("app", 0, 10).value;
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].line, "one");
  EXPECT_EQ(all[1].line, "two");
  EXPECT_EQ(all[1].idx, 2);
  EXPECT_LT(all[0].id, all[1].id);
  // The given number itself is excluded: a reader who passes the last number seen does not get
  // that line twice.
  EXPECT_TRUE(store->RunLogAfter("app", all[1].id, 10).value.empty());
  ASSERT_FALSE(store->AppendRunLogs(
      {{"app", 1, 3, "three"}, {"app", 1, 3, "four"}, {"app", 1, 3, "five"}}));
  // Three lines are new and the limit is 2, so "three" is left out and not "five". All three carry
  // the time 3, so only their numbers can put them in order.
  std::vector<NumberedRunLogLine> newer =
      store->RunLogAfter("app", all[1].id, 2).value;
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer[0].line, "four");
  EXPECT_EQ(newer[1].line, "five");
}

// The first open migrates and the later ones must find nothing to do. A step that ran twice would
// fail on a column that exists already or change the layout.
TEST_F(StoreSchemaTest, ReopeningChangesNothing) {
  MakeTodaysFolder();
  ASSERT_NE(Open(), nullptr);
  const auto layout = Db(File()).Layout();
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("reopen " + std::to_string(i + 1));
    std::unique_ptr<Store> store = Open();
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->LoadApp("hello").value.has_value());
    EXPECT_EQ(store->RunLogTail("hello", 10).value.size(), 1u);
  }
  EXPECT_EQ(Db(File()).Layout(), layout);
  EXPECT_EQ(Db(File()).UserVersion(), kSchemaVersion);
}

TEST_F(StoreSchemaTest, FailedMigrationLeavesTodaysFolderAsItWas) {
  MakeTodaysFolder();
  // A name the migration's new index needs, taken: the step after the
  // first ALTER fails, and the ALTER must not stay.
  Db(File()).Exec("CREATE TABLE runlog_app_idx_id(x)");
  // Tables and indexes share one set of names in SQLite, so the index cannot be created. The
  // failure is expected here, hence the direct call in place of Open().
  auto store = Store::Open(Dir(), false);
  EXPECT_FALSE(store.ok());
  Db db(File());
  EXPECT_EQ(db.UserVersion(), 0);
  EXPECT_TRUE(db.Rows("SELECT 1 FROM pragma_table_info('runlog') "
                      "WHERE name = 'idx'")
                  .empty());
}

// A program that does not know a schema cannot tell what a write would damage, so it must refuse
// before it changes anything.
TEST_F(StoreSchemaTest, NewerSchemaIsRefusedUntouched) {
  MakeTodaysFolder();
  const int64_t newer = kSchemaVersion + 1;
  Db(File()).Exec("PRAGMA user_version = " + std::to_string(newer));
  const auto layout = Db(File()).Layout();
  // The whole file is kept for comparison. The last connection has closed by now, and in WAL mode
  // that moves the changes into the main file, so these bytes already hold the raised version.
  const std::string before = tmp_.ReadFile("data/vorn-local.db");
  auto store = Store::Open(Dir(), false);
  ASSERT_FALSE(store.ok());
  // The full text is pinned, with the folder and the schema number in it, as that is what tells a
  // user which folder is meant and why it was refused.
  EXPECT_EQ(store.err.Text(), "data folder " + Dir() +
                                  " was written by a newer vorn-local "
                                  "(schema " +
                                  std::to_string(newer) + ")");
  // Comparing bytes is stricter than comparing layouts: a change of a row or of the file's header
  // would show too.
  EXPECT_EQ(tmp_.ReadFile("data/vorn-local.db"), before);
  EXPECT_EQ(Db(File()).Layout(), layout);
  EXPECT_EQ(Db(File()).UserVersion(), newer);
}

TEST_F(StoreSchemaTest, TrimRunLogKeepsTheNewestBytesOfOneInstance) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  // Instance 1 has three lines of 4, 5 and 2 bytes, 11 in all, with lines of instance 2 and of the
  // app itself (idx 0) between them that no trim below may touch.
  ASSERT_FALSE(store->AppendRunLogs({{"app", 1, 1, "aaaa"},
                                     {"app", 2, 1, "other instance"},
                                     {"app", 1, 2, "b\xc3\xa9\xc3\xa9"},
                                     {"app", 0, 2, "app line"},
                                     {"app", 1, 3, "cc"}}));
  // Gives each remaining line as "idx:text" in stored order, so one comparison covers both what
  // was kept and whose it is.
  auto left = [&] {
    std::vector<std::string> out;
    for (const RunLogLine& l : store->RunLog("app", 0, 10).value) {
      out.push_back(std::to_string(l.idx) + ":" + l.line);
    }
    return out;
  };
  // 2 + 5 bytes of instance 1 fit in 7; its oldest line does not.
  ASSERT_FALSE(store->TrimRunLog("app", 1, 7));
  // 2 + 5 = 7 is exactly the limit and is kept, so the limit itself is allowed; the 4 bytes of
  // "aaaa" would make it 11.
  EXPECT_EQ(left(),
            (std::vector<std::string>{"2:other instance", "1:b\xc3\xa9\xc3\xa9",
                                      "0:app line", "1:cc"}));
  // "b" and two "e" with acute accents is 5 bytes but 3 characters: counted in
  // characters it would still fit in 6.
  ASSERT_FALSE(store->TrimRunLog("app", 1, 6));
  // 7 bytes are over the limit of 6, so the 5-byte line goes as a whole and 2 bytes remain. Lines
  // are not cut to fill the space.
  EXPECT_EQ(left(), (std::vector<std::string>{"2:other instance", "0:app line",
                                              "1:cc"}));
  // A limit of 0 empties the instance, even of its newest line.
  ASSERT_FALSE(store->TrimRunLog("app", 1, 0));
  EXPECT_EQ(left(),
            (std::vector<std::string>{"2:other instance", "0:app line"}));
}

TEST_F(StoreSchemaTest, DropOldestRunLogReadsOnInStepsUntilEnoughIsGone) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  // More lines than one step of the search, and lines of others between.
  std::vector<RunLogEntry> lines;
  // Instance 1 gets 10000 lines of 10 bytes, 100000 in all. Instance 2 gets one of 5 bytes at i =
  // 0, 1000 and so on up to 9000: ten lines, 50 bytes.
  for (int i = 0; i < 10000; ++i) {
    lines.push_back({"app", 1, 1, "1234567890"});
    if (i % 1000 == 0) lines.push_back({"app", 2, 1, "other"});
  }
  ASSERT_FALSE(store->AppendRunLogs(lines));
  // 95001 bytes: the oldest 9501 lines of ten bytes go.
  vorn::Result<int64_t> dropped = store->DropOldestRunLog("app", 1, 95001);
  ASSERT_TRUE(dropped.ok()) << dropped.err.Text();
  // Whole lines go, so the result may exceed what was asked: 9500 lines are 95000 bytes and one
  // short, 9501 are 95010. That leaves 100000 - 95010 = 4990.
  EXPECT_EQ(dropped.value, 95010);
  EXPECT_EQ(store->RunLogBytes("app", 1).value, 4990);
  EXPECT_EQ(store->RunLogBytes("app", 2).value, 50);
  // More than there is: everything of the instance, and no more.
  dropped = store->DropOldestRunLog("app", 1, 1 << 20);
  ASSERT_TRUE(dropped.ok());
  // The value tells the bytes really dropped, not those asked for: 4990 of the 1048576. The search
  // has to end when the lines run out.
  EXPECT_EQ(dropped.value, 4990);
  EXPECT_EQ(store->RunLogBytes("app", 1).value, 0);
  EXPECT_EQ(store->RunLogBytes("app", 2).value, 50);
}

TEST_F(StoreSchemaTest, InstanceStatusesLeaveTheOwnersVersionAlone) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  // Makes instances 1 and 2, both with version 1 and flavor M0C1.
  ASSERT_TRUE(store->ResizeInstances("app", 2, 1, "M0C1", 100).ok());
  // The owner's upgrade lands between the supervisor's read and its write:
  // the write of what it saw keeps the new version.
  ASSERT_FALSE(store->SetInstanceVersion("app", 1, 2, 7));
  // A status carries no version, so it cannot write back an outdated one. Instance 9 does not
  // exist, and its status must be passed over without an error and without making a row.
  ASSERT_FALSE(store->SetInstanceStatuses(
      {{"app", 1, kRestarting, "", 0, ""},
       {"app", 2, kFailed, "exited with status 3", 0, "M1C2"},
       {"app", 9, kRunning, "", 5, ""}}));
  auto rows = store->Instances("app", 1, 9);
  ASSERT_TRUE(rows.ok());
  // Still two: the status for instance 9 has added nothing.
  ASSERT_EQ(rows.value.size(), 2u);
  EXPECT_EQ(rows.value[0].state, kRestarting);
  EXPECT_EQ(rows.value[0].version, 7);
  EXPECT_EQ(rows.value[0].flavor, "M0C1");
  EXPECT_EQ(rows.value[1].state, kFailed);
  EXPECT_EQ(rows.value[1].error, "exited with status 3");
  // The version set by the owner stays even where the same write changes the state, the error and
  // the flavor.
  EXPECT_EQ(rows.value[1].version, 7);
  EXPECT_EQ(rows.value[1].flavor, "M1C2");
}

TEST_F(StoreSchemaTest, AccountsAreNumberedFromTheFirstUid) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  auto first = store->AddAccount({.email = "a@x",
                                  .password_hash = "p",
                                  .access_key = "A",
                                  .secret_key = "S",
                                  .only_if_none = true});
  // In an empty store the condition holds, and the account gets the first number of the range.
  ASSERT_TRUE(first.ok()) << first.err.Text();
  EXPECT_EQ(first.value, kFirstUid);
  auto again = store->AddAccount({.email = "b@x",
                                  .password_hash = "p",
                                  .access_key = "B",
                                  .secret_key = "S",
                                  .only_if_none = true});
  // An account that is already there is no failure under only_if_none. The call succeeds and the
  // uid 0 says that nothing was added, so callers have to look at the value as well.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value, 0u);  // not the first any more: nothing written
  auto fixed = store->AddAccount({.email = "c@x",
                                  .password_hash = "p",
                                  .access_key = "C",
                                  .secret_key = "S",
                                  .admin = true,
                                  .uid = 2002});
  ASSERT_TRUE(fixed.ok());
  auto next = store->AddAccount({.email = "d@x",
                                 .password_hash = "p",
                                 .access_key = "D",
                                 .secret_key = "S"});
  ASSERT_TRUE(next.ok());
  // Numbering goes on from the highest uid in use, 2002, and does not fill the gap after
  // kFirstUid.
  EXPECT_EQ(next.value, 2003u);
  // Unlike only_if_none above, this is an error: the address is unique in the table, and the fresh
  // access key "E" does not help.
  EXPECT_FALSE(store
                   ->AddAccount({.email = "d@x",
                                 .password_hash = "p",
                                 .access_key = "E",
                                 .secret_key = "S"})
                   .ok());  // an e-mail address taken
  std::vector<uint32_t> uids;
  for (const AccountRow& a : store->Accounts().value) uids.push_back(a.uid);
  // The two calls that added nothing left no row behind, and the list comes in order of uid.
  EXPECT_EQ(uids, (std::vector<uint32_t>{kFirstUid, 2002, 2003}));
  EXPECT_TRUE(store->Account(2002).value->admin);
}

TEST_F(StoreSchemaTest, HostIdsAreTheAppsOwnStableAndNeverReused) {
  // A migrated app gets its id when first asked, like a new one.
  MakeSchema2Folder();
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  // 0 means that the app has no id yet; the migration leaves it at the column's default.
  EXPECT_EQ(store->LoadApp("hello").value->host_id, 0u);
  ASSERT_EQ(store->RegisterApp({"second", kFirstUid, 1, "", 2}, 99).value,
            RegisterOutcome::kRegistered);
  // The machine knows the first two ids of the range: they are passed over.
  auto taken = [](uint32_t id) { return id < kFirstHostId + 2; };
  const uint32_t hello = store->HostId("hello", taken).value;
  // The ids kFirstHostId and kFirstHostId + 1 are reported as taken, so the first one free is
  // kFirstHostId + 2.
  EXPECT_EQ(hello, kFirstHostId + 2);
  EXPECT_EQ(store->HostId("hello", taken).value, hello);  // kept
  // The id is stored with the app, not worked out at each call.
  EXPECT_EQ(store->LoadApp("hello").value->host_id, hello);
  const uint32_t second = store->HostId("second", taken).value;
  EXPECT_EQ(second, hello + 1);
  // An app that is not registered gets 0, which no app with an id has.
  EXPECT_EQ(store->HostId("no-such-app", taken).value, 0u);

  // Removed and registered again, a name gets a fresh id: files or
  // processes of the old app may still carry the old one.
  ASSERT_TRUE(store->UnregisterApp("second").ok());
  ASSERT_EQ(store->RegisterApp({"second", kFirstUid, 1, "", 3}, 99).value,
            RegisterOutcome::kRegistered);
  store.reset();
  store = Open();  // and the count survives a restart
  // The id `second` is free again by now, yet the next one is given. Looking for the lowest free
  // id, or counting from the apps that exist, would hand out the old one.
  EXPECT_EQ(store->HostId("second", taken).value, second + 1);
  // The id is already stored, so this works without a function to tell which ids are taken.
  EXPECT_EQ(store->HostId("hello", nullptr).value, hello);
}

TEST_F(StoreSchemaTest, DataFolderIsMadePrivateWhateverItsMode) {
  ASSERT_EQ(::mkdir(Dir().c_str(), 0755), 0);
  // mkdir takes the umask off the mode it is given, so only chmod makes sure that the folder
  // really starts at 0755.
  ASSERT_EQ(::chmod(Dir().c_str(), 0755), 0);
  ASSERT_NE(Open(), nullptr);
  struct stat st {};
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  // The mask removes the file type that st_mode also holds and keeps the permission bits with the
  // three special ones, so nothing beyond 0700 may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Many threads on one store, and two stores on one folder (two vorn-local
// processes would be that): reads run while a write transaction is open,
// and writers wait for one another instead of failing.
class StoreConcurrencyTest : public StoreSchemaTest {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests can use store_
  // unchecked. The account comes first, as the first one in a fresh store has the uid kFirstUid
  // that the rows below refer to.
  void SetUp() override {
    store_ = Open();
    ASSERT_NE(store_, nullptr);
    ASSERT_TRUE(store_
                    ->AddAccount({.email = "a@x",
                                  .password_hash = "p",
                                  .access_key = "AK",
                                  .secret_key = "SK"})
                    .ok());
    auto registered = store_->RegisterApp({"shared", kFirstUid, 1, "", 1}, 99);
    ASSERT_TRUE(registered.ok()) << registered.err.Text();
    // Valid until 1000 and for this one key; Claim() comes with the same key at time 10, so it is
    // accepted as long as the token is unused.
    ASSERT_FALSE(store_->AddUploadToken(
        {"tok", "shared", kFirstUid, "src/shared/a.tar", 1000, false}));
    ASSERT_FALSE(
        store_->IssueToken({"access", "refresh", kFirstUid, 0}, true, 0, 0));
  }

  UploadClaim Claim() const {
    return {.token = "tok",
            .key = "src/shared/a.tar",
            .now = 10,
            .create_at = 20,
            .state = 1,
            .descr = "",
            .log_id = "log",
            .log_text = "received\n"};
  }

  std::unique_ptr<Store> store_;
};

TEST_F(StoreConcurrencyTest, ReadsGoOnWhileAWriteTransactionIsOpen) {
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Set on the writer's thread and read on this one.
  std::atomic<bool> waited_out{false};
  // launch::async forces a thread of its own. A deferred call would not start before claim.get(),
  // and the wait for `inside` below would never end.
  auto claim = std::async(std::launch::async, [&] {
    return store_->ClaimUpload(Claim(), [&] {
      // Tells the test that the transaction is open. Reads made before this point would prove
      // nothing.
      inside.set_value();
      // A safety bound only: the reads below end the wait.
      if (released.wait_for(std::chrono::seconds(30)) !=
          std::future_status::ready) {
        waited_out = true;
      }
      // An empty Error is success, so the claim goes on and commits.
      return vorn::Error();
    });
  });
  inside.get_future().wait();
  // The writer holds its transaction open; these must not wait for it, and
  // see the state from before it.
  EXPECT_TRUE(store_->LoadApp("shared").value.has_value());
  EXPECT_EQ(store_->LoadApp("shared").value->next_version, 1);
  EXPECT_TRUE(store_->Token("access").value.has_value());
  EXPECT_EQ(store_->AppsOf(kFirstUid).value.size(), 1u);
  // The version becomes visible only with the commit: none here, one after claim.get() below.
  EXPECT_TRUE(store_->Versions("shared").value.empty());
  EXPECT_FALSE(store_->UploadToken("tok").value->used);
  // Must come before claim.get(), which waits for the writer, which in turn waits for this.
  release.set_value();
  vorn::Result<ClaimOutcome> outcome = claim.get();
  // Had the reads been blocked, the writer would have given up after 30 seconds and let them
  // through: the test would then fail here instead of hanging.
  EXPECT_FALSE(waited_out) << "the reads waited for the open transaction";
  ASSERT_TRUE(outcome.ok()) << outcome.err.Text();
  EXPECT_EQ(outcome.value.kind, ClaimOutcome::kCreated);
  EXPECT_EQ(store_->Versions("shared").value.size(), 1u);
}

TEST_F(StoreConcurrencyTest, WritersOfTwoStoresTakeTurnsAndNoneFails) {
  // Opened on the same folder, so the two share nothing but the database file and writers have to
  // wait for each other through SQLite.
  std::unique_ptr<Store> other = Open();
  ASSERT_NE(other, nullptr);
  constexpr int kThreads = 12;
  constexpr int kRounds = 40;
  std::atomic<int> errors{0};
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads use the first store and odd ones the second, so there is competition both
      // within one store and between the two.
      Store& s = t % 2 == 0 ? *store_ : *other;
      // Every thread races for the one upload token as well.
      vorn::Result<ClaimOutcome> claimed =
          s.ClaimUpload(Claim(), [] { return vorn::Error(); });
      // Coming too late for the token is not an error: the call succeeds with another kind than
      // kCreated. Only a failed call, such as one that gave up waiting for a lock, counts.
      if (!claimed.ok()) ++errors;
      if (claimed.ok() && claimed.value.kind == ClaimOutcome::kCreated) {
        ++created;
      }
      for (int i = 0; i < kRounds; ++i) {
        const std::string name =
            "t" + std::to_string(t) + "r" + std::to_string(i);
        auto registered = s.RegisterApp({name, kFirstUid, 1, "", i}, 100000);
        if (!registered.ok() ||
            registered.value != RegisterOutcome::kRegistered) {
          ++errors;
        }
        // The terms run from left to right and stop at the first that fails, so a round adds one
        // error at most here. The reads look for what this thread has just written.
        if (s.AppendRunLogs({{"shared", t, i, name}, {"shared", t, i, name}}) ||
            s.SetMeta("last" + std::to_string(t), name) ||
            !s.LoadApp(name).value.has_value() ||
            !s.Token("access").value.has_value()) {
          ++errors;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(created, 1) << "one token stored more than one upload";
  // 12 threads times 40 rounds are 480 apps, and "shared" from SetUp makes 481.
  EXPECT_EQ(store_->AppsOf(kFirstUid).value.size(), 1u + kThreads * kRounds);
  // Read through the second store, so it must see what the first one wrote. The times run from 0
  // to 39 and two lines were added in each round: 2 * 480 = 960.
  EXPECT_EQ(other->RunLog("shared", 0, kRounds).value.size(),
            2u * kThreads * kRounds);
  // Thread 3 writes its rounds in order, so its last value is that of round 39, "t3r39", whatever
  // the other threads do.
  EXPECT_EQ(other->Meta("last3").value, "t3r" + std::to_string(kRounds - 1));
  EXPECT_EQ(store_->Versions("shared").value.size(), 1u);
}

// A store whose tables cannot be read: every look-up says so with an
// error, none of them answers "nothing found".
TEST_F(StoreSchemaTest, LookUpsOfAnUnreadableStoreFailInsteadOfFindingNothing) {
  std::unique_ptr<Store> store = Open();
  ASSERT_NE(store, nullptr);
  {
    // The tables are renamed by another connection while the store stays open, as Store::Open
    // would not be expected to get by without them. The block closes that connection before the
    // look-ups begin.
    Db db(File());
    // A table that is left out here stays readable, and a look-up that uses only that table would
    // then succeed and fail the test.
    for (const char* table :
         {"meta", "accounts", "tokens", "refresh_tokens", "apps", "acl", "envs",
          "versions", "instances", "runlog", "buildlogs", "uploads", "pushes",
          "keys"}) {
      db.Exec(std::string("ALTER TABLE ") + table + " RENAME TO gone_" + table);
    }
  }
  Store& s = *store;
  // The look-ups return different types, so each is wrapped to give just its error. The list is
  // kept by hand: a look-up added to the store is not covered until it has a line here.
  const std::pair<const char*, std::function<vorn::Error()>> lookups[] = {
      {"Meta", [&] { return s.Meta("k").err; }},
      {"Accounts", [&] { return s.Accounts().err; }},
      {"Account", [&] { return s.Account(kFirstUid).err; }},
      {"AccountByAccessKey", [&] { return s.AccountByAccessKey("AK").err; }},
      {"AccountByEmail", [&] { return s.AccountByEmail("a@x").err; }},
      {"Token", [&] { return s.Token("t").err; }},
      {"RefreshToken", [&] { return s.RefreshToken("r").err; }},
      {"LoadApp", [&] { return s.LoadApp("hello").err; }},
      {"AppsOf", [&] { return s.AppsOf(kFirstUid).err; }},
      {"Acl", [&] { return s.Acl("hello").err; }},
      {"Envs", [&] { return s.Envs("hello").err; }},
      {"Version", [&] { return s.Version("hello", 1).err; }},
      {"Versions", [&] { return s.Versions("hello").err; }},
      {"VersionsInState", [&] { return s.VersionsInState(1).err; }},
      {"UploadToken", [&] { return s.UploadToken("t").err; }},
      {"BuildLogText", [&] { return s.BuildLogText("log1").err; }},
      {"Instances", [&] { return s.Instances("hello", 1, 9).err; }},
      {"InstancesInState", [&] { return s.InstancesInState(kRunning).err; }},
      {"InstanceCount", [&] { return s.InstanceCount("hello").err; }},
      {"RunLog", [&] { return s.RunLog("hello", 0, 100).err; }},
      {"RunLogTail", [&] { return s.RunLogTail("hello", 10).err; }},
      {"RunLogAfter", [&] { return s.RunLogAfter("hello", 0, 10).err; }},
      {"KeysOf", [&] { return s.KeysOf(kFirstUid).err; }},
      {"ActiveKey", [&] { return s.ActiveKey("AK").err; }},
  };
  for (const auto& [name, lookup] : lookups) {
    SCOPED_TRACE(name);
    const vorn::Error err = lookup();
    EXPECT_TRUE(err);
    // rfind with position 0 matches only at the start, so this asks for the prefix "sqlite: ": the
    // error must come from the database and not from some check made before it was asked.
    EXPECT_EQ(err.Text().rfind("sqlite: ", 0), 0u) << err.Text();
  }
}

}  // namespace
}  // namespace vorn::local
