/*
 * Keeps the state of a data folder (accounts, tokens, apps, versions, instances, logs and keys) in
 * one SQLite database and shares a bounded pool of connections between threads. Store::Open comes
 * first: it checks the file, brings its schema up to date and puts the first connection into the
 * pool. From then on a method borrows a connection through StoreLease, runs its SQL through Query
 * or Exec, and turns the rows it gets back into plain structs. Work that must succeed or fail as a
 * whole goes through Store::Transaction, which passes its leased connection to a callback. When a
 * lease ends after rows were changed, the store's generation counter moves on, which tells readers
 * that what they kept is out of date.
 */
#include "local/state/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "local/state/host_ids.h"
#include "local/state/password.h"
#include "local/state/text.h"

namespace vorn::local {
namespace {

// Times: create_time and create_at in nanoseconds, everything else in
// seconds since the Unix epoch. accounts.password holds the password's
// scrypt hash (password.h), never the password. Version numbers are never
// reused: apps carries the next one. Columns added by a migration stand last in
// their table, where ALTER TABLE puts them, so that a fresh database and a
// migrated one have the same layout.
constexpr char kSchema[] = R"sql(
CREATE TABLE meta(
  key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE accounts(
  uid INTEGER PRIMARY KEY, email TEXT UNIQUE NOT NULL, password TEXT NOT NULL,
  access_key TEXT UNIQUE NOT NULL, secret_key TEXT NOT NULL,
  admin INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tokens(
  access_token TEXT PRIMARY KEY, refresh_token TEXT NOT NULL,
  uid INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE refresh_tokens(
  refresh_token TEXT PRIMARY KEY, uid INTEGER NOT NULL,
  created_at INTEGER NOT NULL DEFAULT 0);
CREATE TABLE apps(
  name TEXT PRIMARY KEY, owner INTEGER NOT NULL, acl_mode INTEGER NOT NULL,
  descr TEXT NOT NULL, create_time INTEGER NOT NULL,
  method INTEGER NOT NULL DEFAULT 0, url TEXT NOT NULL DEFAULT '',
  version INTEGER NOT NULL DEFAULT 0, flavor TEXT NOT NULL DEFAULT 'M0C1',
  max_dup INTEGER NOT NULL DEFAULT 10, next_version INTEGER NOT NULL DEFAULT 1,
  base_image TEXT NOT NULL DEFAULT '', resource_entry TEXT NOT NULL DEFAULT '',
  host_id INTEGER NOT NULL DEFAULT 0);
CREATE TABLE acl(
  app TEXT NOT NULL, uid INTEGER NOT NULL, PRIMARY KEY(app, uid));
CREATE TABLE envs(
  app TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,
  PRIMARY KEY(app, key));
CREATE TABLE versions(
  app TEXT NOT NULL, version INTEGER NOT NULL, state INTEGER NOT NULL,
  create_at INTEGER NOT NULL, descr TEXT NOT NULL, source TEXT NOT NULL,
  log_id TEXT NOT NULL, run_spec TEXT NOT NULL DEFAULT '',
  PRIMARY KEY(app, version));
CREATE TABLE instances(
  app TEXT NOT NULL, idx INTEGER NOT NULL, state TEXT NOT NULL,
  error TEXT NOT NULL DEFAULT '', flavor TEXT NOT NULL,
  version INTEGER NOT NULL, started_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL, PRIMARY KEY(app, idx));
CREATE TABLE runlog(
  id INTEGER PRIMARY KEY, app TEXT NOT NULL, ts INTEGER NOT NULL,
  line TEXT NOT NULL, idx INTEGER NOT NULL DEFAULT 0);
CREATE INDEX runlog_app_ts ON runlog(app, ts);
CREATE INDEX runlog_app_idx_id ON runlog(app, idx, id);
CREATE TABLE buildlogs(
  id TEXT PRIMARY KEY, app TEXT NOT NULL, version INTEGER NOT NULL,
  text TEXT NOT NULL);
CREATE TABLE uploads(
  token TEXT PRIMARY KEY, app TEXT NOT NULL, uid INTEGER NOT NULL,
  key TEXT NOT NULL, deadline INTEGER NOT NULL,
  used INTEGER NOT NULL DEFAULT 0);
CREATE TABLE pushes(
  image_name TEXT PRIMARY KEY, app TEXT NOT NULL, uid INTEGER NOT NULL,
  descr TEXT NOT NULL, done INTEGER NOT NULL DEFAULT 0);
CREATE TABLE keys(
  access_key TEXT PRIMARY KEY, uid INTEGER NOT NULL, secret_key TEXT NOT NULL,
  created_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX keys_uid ON keys(uid);
)sql";

// From schema 0, the first one, which had no version number: run-log lines
// name the instance that printed them, and a version records what it runs.
constexpr char kMigrateFrom0[] = R"sql(
ALTER TABLE runlog ADD COLUMN idx INTEGER NOT NULL DEFAULT 0;
CREATE INDEX runlog_app_idx_id ON runlog(app, idx, id);
ALTER TABLE versions ADD COLUMN run_spec TEXT NOT NULL DEFAULT '';
)sql";

// From schema 2: an account may hold several key pairs. Each account's one
// pair becomes its first row of `keys`, dated the moment of the migration
// (schema 2 kept no date).
constexpr char kMigrateFrom2[] = R"sql(
CREATE TABLE keys(
  access_key TEXT PRIMARY KEY, uid INTEGER NOT NULL, secret_key TEXT NOT NULL,
  created_at INTEGER NOT NULL, revoked INTEGER NOT NULL DEFAULT 0);
CREATE INDEX keys_uid ON keys(uid);
INSERT INTO keys(access_key, uid, secret_key, created_at)
  SELECT access_key, uid, secret_key, CAST(strftime('%s', 'now') AS INTEGER)
  FROM accounts;
)sql";

// From schema 3: each app gets a host id of its own (its uid and gid when
// vorn-local runs as root); 0 until the first time one is needed, since
// which ids the machine already uses is known only outside SQL.
constexpr char kMigrateFrom3[] = R"sql(
ALTER TABLE apps ADD COLUMN host_id INTEGER NOT NULL DEFAULT 0;
)sql";

// From schema 4: refresh tokens end, counted from their creation; those
// that exist count from the migration (schema 4 kept no date). The
// accounts' passwords become hashes (HashPlainPasswords, the step's C++
// part).
constexpr char kMigrateFrom4[] = R"sql(
ALTER TABLE refresh_tokens ADD COLUMN created_at INTEGER NOT NULL DEFAULT 0;
UPDATE refresh_tokens SET created_at = CAST(strftime('%s', 'now') AS INTEGER);
)sql";

// Declared ahead of its definition because kMigrations below takes its address, while the body
// needs Query and Exec, which come later.
vorn::Error HashPlainPasswords(StoreConnection& db);

// The steps from each schema a vorn-local wrote to the next, run in order,
// all in the one transaction of Migrate. A step has a script, a C++ part
// (run after the script, on the same connection), or both.
struct MigrationStep {
  // The user_version a database must have for this step to apply; StepFrom searches by it.
  int64_t from;
  // The schema the database has after the step. It must be the `from` of another step or
  // kSchemaVersion itself, or the loop in Migrate finds no way on and fails.
  int64_t to;
  const char* script;                    // null: none
  vorn::Error (*run)(StoreConnection&);  // null: none
};
// A database enters the chain at its own version and follows it to the end: schema 2 runs 2 to 3,
// 3 to 4 and 4 to 5. The first step goes straight from 0 to 2, so no step starts at 1 and Open
// refuses a file that claims schema 1.
constexpr MigrationStep kMigrations[] = {
    {0, 2, kMigrateFrom0, nullptr},
    {2, 3, kMigrateFrom2, nullptr},
    {3, 4, kMigrateFrom3, nullptr},
    {4, 5, kMigrateFrom4, HashPlainPasswords},
};
static_assert(kSchemaVersion == 5,
              "a new schema version needs its step in kMigrations and kSchema");

// Returns null for the current version as well as for an unknown one, since no step starts at
// kSchemaVersion. Callers therefore compare with kSchemaVersion before they read null as a
// refusal.
const MigrationStep* StepFrom(int64_t version) {
  for (const MigrationStep& step : kMigrations) {
    if (step.from == version) return &step;
  }
  return nullptr;
}

// Open also builds the names of the -wal and -shm files from this when it resets a folder, so the
// three stay in step.
constexpr char kDbFile[] = "vorn-local.db";
// How long a connection waits for another's write to end before it fails.
constexpr int kBusyMillis = 5000;

// A statement's argument: an integer or a text (bound as a copy).
using Arg = std::variant<int64_t, std::string_view>;
// A result column: NULL, an integer or a text (blobs are read as text).
using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Value>;

// Gives 0 for NULL and for text, without trying to parse the text. The index is not checked
// against the row's width, so it must be a column that the query selected.
int64_t Int(const Row& r, size_t i) {
  const int64_t* v = std::get_if<int64_t>(&r[i]);
  return v != nullptr ? *v : 0;
}

// Writes an integer in decimal and gives an empty string for NULL, so a caller cannot tell NULL
// from empty text. As in Int, the index must lie within the row.
std::string Text(const Row& r, size_t i) {
  if (const std::string* s = std::get_if<std::string>(&r[i])) return *s;
  if (const int64_t* v = std::get_if<int64_t>(&r[i])) return std::to_string(*v);
  return std::string();
}

}  // namespace

// One SQLite connection and the statements it has prepared, each kept for
// the connection's life: a query is parsed once per connection, not once per
// call. Used by one thread at a time, the one that leased it.
class StoreConnection {
 public:
  // Takes ownership of the handle: the destructor closes it, so nobody else may.
  explicit StoreConnection(sqlite3* db) : db_(db) {}
  ~StoreConnection() {
    // Statements go before the connection: sqlite3_close refuses to close a handle that still has
    // unfinalized statements, and the handle would then leak.
    for (auto& [sql, stmt] : stmts_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  // A copy would finalize the same statements and close the same handle a second time.
  StoreConnection(const StoreConnection&) = delete;
  StoreConnection& operator=(const StoreConnection&) = delete;

  sqlite3* handle() const { return db_; }

  /// The statement of `sql`, prepared on its first use; null when SQLite
  /// refuses it (sqlite3_errmsg tells why).
  sqlite3_stmt* Prepare(std::string_view sql) {
    // Looks up by string_view, so a repeated query needs no std::string built just to find its
    // statement.
    if (auto it = stmts_.find(sql); it != stmts_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    // The length is passed in bytes, so `sql` need not end in a zero. Only the first statement of
    // the text is compiled, and the rest would be ignored unseen, which is why texts of several
    // statements go through Script instead. PERSISTENT tells SQLite that the statement will be
    // kept for long.
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &stmt,
                           nullptr) != SQLITE_OK) {
      // After a failed prepare the pointer is null, and finalizing null does nothing. The failure
      // is not cached, so the next call with the same text tries again.
      sqlite3_finalize(stmt);
      return nullptr;
    }
    // The key is a copy, since callers often pass a temporary string joined from a column list and
    // a WHERE clause. Entries are not evicted while the connection lives, so the set of SQL texts
    // must stay small: values belong in "?" arguments, not in the text.
    stmts_.emplace(std::string(sql), stmt);
    return stmt;
  }

 private:
  // The is_transparent mark, together with std::equal_to<>, is what allows find() to take a
  // string_view where the keys are std::string.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>()(s);
    }
  };
  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> stmts_;
};

// A connection of the store's pool, held for one method (a whole
// transaction included) and given back when the lease ends.
class StoreLease {
 public:
  // The members are initialized in the order of their declaration, and changes_ reads the
  // connection that conn_ has just received, so conn_ must stay declared before changes_. Take may
  // block until another lease ends; a thread that already holds a lease should not start a second
  // one, or it may end up waiting for itself.
  explicit StoreLease(Store& store)
      : store_(store),
        conn_(store.Take()),
        changes_(sqlite3_total_changes64(conn_->handle())) {}
  ~StoreLease() {
    // A write, committed or rolled back (a needless bump then, never a
    // missed one), ends the generation of what readers keep.
    if (sqlite3_total_changes64(conn_->handle()) != changes_) {
      // Runs after the method's own COMMIT or single statement, because the lease outlives both,
      // and before the connection goes back to the pool.
      store_.generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    store_.Give(std::move(conn_));
  }
  StoreLease(const StoreLease&) = delete;
  StoreLease& operator=(const StoreLease&) = delete;

  // Lets a lease be passed directly to Query, Exec and the other helpers that take a
  // StoreConnection.
  operator StoreConnection&() { return *conn_; }

 private:
  Store& store_;
  std::unique_ptr<StoreConnection> conn_;
  // The number of rows the connection had changed since it was opened, taken at the start of the
  // lease. An UPDATE or DELETE that matches no row leaves the count alone, and so the generation
  // too.
  const sqlite3_int64 changes_;
};

namespace {

// Reads the connection's latest error message, so it has to be called before anything else runs on
// that connection.
vorn::Error SqlError(StoreConnection& db, std::string_view what) {
  return vorn::Error::Make<StoreError>("sqlite: " + std::string(what) + ": " +
                                       sqlite3_errmsg(db.handle()));
}

// Leaves a cached statement ready for its next use, whichever way the
// query ends.
struct StmtReset {
  sqlite3_stmt* stmt;
  ~StmtReset() {
    // Resetting a statement whose last step failed returns that same error again; it is ignored
    // because Query has already built its error by the time this destructor runs.
    sqlite3_reset(stmt);
    // Text is bound by pointer and the pointers end with the call, so none may stay in a cached
    // statement. Cleared placeholders also read as NULL instead of keeping the previous call's
    // values.
    sqlite3_clear_bindings(stmt);
  }
};

// Runs one statement with `args` bound to its "?" placeholders and returns
// all result rows.
vorn::Result<std::vector<Row>> Query(StoreConnection& db, std::string_view sql,
                                     const std::vector<Arg>& args = {}) {
  sqlite3_stmt* raw = db.Prepare(sql);
  if (raw == nullptr) return SqlError(db, sql);
  StmtReset reset{raw};
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers its placeholders from 1, the vector from 0.
    const int pos = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const int64_t* n = std::get_if<int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(raw, pos, *n);
    } else {
      const std::string_view s = std::get<std::string_view>(args[i]);
      // A null pointer would bind NULL; every text column is NOT NULL. The
      // text outlives the statement's use: the bindings go with `reset`.
      rc = sqlite3_bind_text(raw, pos, s.data() != nullptr ? s.data() : "",
                             static_cast<int>(s.size()), SQLITE_STATIC);
    }
    // One argument too many is caught here, as SQLite refuses a position beyond the last
    // placeholder. One too few is not noticed by the binding: the placeholder left over counts as
    // NULL, which a NOT NULL column refuses and which a comparison with "=" does not match.
    if (rc != SQLITE_OK) return SqlError(db, sql);
  }
  // The rows are copied out completely before the function returns. A caller can therefore run
  // further statements, even the same SQL on the same connection, while it walks the result, but a
  // large result is held in memory as a whole.
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    // Besides broken constraints, a lock that another connection held for longer than the busy
    // timeout ends up here. The error is built before `reset` touches the statement.
    if (rc != SQLITE_ROW) return SqlError(db, sql);
    Row row;
    const int n = sqlite3_column_count(raw);
    row.reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      // SQLite types each value, not each column, so the type is asked for every cell.
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, c)));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        default: {
          // The text is fetched before its length, because the conversion to text can change the
          // number of bytes. Building the string from pointer and length keeps zero bytes inside
          // the value.
          const auto* text =
              reinterpret_cast<const char*>(sqlite3_column_text(raw, c));
          row.emplace_back(
              std::string(text != nullptr ? text : "",
                          static_cast<size_t>(sqlite3_column_bytes(raw, c))));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// For statements whose rows do not matter. An Error converts to true when it holds a failure,
// which is what the pattern `if (vorn::Error e = Exec(...)) return e;` rests on.
vorn::Error Exec(StoreConnection& db, std::string_view sql,
                 const std::vector<Arg>& args = {}) {
  return Query(db, sql, args).err;
}

// Runs a script of statements without arguments.
vorn::Error Script(StoreConnection& db, const char* sql) {
  char* err = nullptr;
  // sqlite3_exec runs the statements one after the other and stops at the first that fails. Those
  // before it keep their effect unless a transaction is open, so schema scripts must run inside
  // one. Nothing is cached here, unlike in Query.
  if (sqlite3_exec(db.handle(), sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err != nullptr ? err : sqlite3_errmsg(db.handle());
    // The message was allocated by SQLite and has to go back through its own function, after it
    // has been copied into `msg`. Freeing null does nothing.
    sqlite3_free(err);
    return vorn::Error::Make<StoreError>(msg);
  }
  return vorn::Error();
}

// The number lives in the header of the database file. A file just created reads 0, the same as a
// schema 0 database; Migrate tells the two apart by looking for tables.
vorn::Result<int64_t> UserVersion(StoreConnection& db) {
  auto rows = Query(db, "PRAGMA user_version");
  if (!rows.ok()) return rows.err;
  return rows.value.empty() ? int64_t{0} : Int(rows.value[0], 0);
}

// Scrypt runs at once while plain passwords are hashed: one per core, and
// at most this many, since each takes 32 MiB.
constexpr size_t kMaxHashThreads = 8;

// The accounts whose password column holds no hash, as (uid, password).
vorn::Result<std::vector<std::pair<int64_t, std::string>>> PlainPasswords(
    StoreConnection& db) {
  auto rows = Query(db, "SELECT uid, password FROM accounts ORDER BY uid");
  if (!rows.ok()) return rows.err;
  std::vector<std::pair<int64_t, std::string>> plain;
  for (const Row& r : rows.value) {
    std::string password = Text(r, 1);
    // The decision rests on the form of the stored text alone, so a row that has been converted is
    // not picked up on later runs.
    if (!IsPasswordHash(password)) plain.emplace_back(Int(r, 0), password);
  }
  return plain;
}

// Replaces every password of `accounts` that is not a hash by its hash,
// hashing on several threads: a folder of many accounts takes seconds, not
// minutes. Runs inside the caller's transaction; a row changed meanwhile
// is left as it is.
vorn::Error HashPlainPasswords(StoreConnection& db) {
  vorn::Result<std::vector<std::pair<int64_t, std::string>>> plain =
      PlainPasswords(db);
  if (!plain.ok()) return plain.err;
  if (plain.value.empty()) return vorn::Error();
  std::vector<std::string> passwords;
  passwords.reserve(plain.value.size());
  // Keeps the order of `plain`, so that hashes.value[i] belongs to plain.value[i] in the loop
  // below.
  for (const auto& row : plain.value) passwords.push_back(row.second);
  // hardware_concurrency may return 0 when the number is unknown; that counts as one core. With 4
  // cores 4 threads run, with 16 the cap makes it 8.
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  vorn::Result<std::vector<std::string>> hashes =
      HashPasswords(passwords, std::min(cores, kMaxHashThreads));
  if (!hashes.ok()) return hashes.err;
  for (size_t i = 0; i < plain.value.size(); ++i) {
    // The old password is part of the condition, so the hash replaces exactly the text it was
    // computed from.
    if (vorn::Error e = Exec(
            db,
            "UPDATE accounts SET password = ? "
            "WHERE uid = ? AND password = ?",
            {hashes.value[i], plain.value[i].first, plain.value[i].second})) {
      return e;
    }
  }
  return vorn::Error();
}

// Hashes the plain passwords found at open (rows written by hand, say), in
// a transaction of its own; reads only when there are none.
vorn::Error HashPlainPasswordsAtOpen(StoreConnection& db) {
  // This read takes no write lock and only decides whether there is work. HashPlainPasswords reads
  // the list again once the transaction has begun, since another process may have converted the
  // rows in between.
  vorn::Result<std::vector<std::pair<int64_t, std::string>>> plain =
      PlainPasswords(db);
  if (!plain.ok()) return plain.err;
  if (plain.value.empty()) return vorn::Error();
  if (vorn::Error e = Script(db, "BEGIN IMMEDIATE")) return e;
  vorn::Error err = HashPlainPasswords(db);
  if (!err) err = Script(db, "COMMIT");
  // Also reached when COMMIT itself failed, which can leave the transaction open. The result of
  // the rollback is dropped so that the first error is the one reported.
  if (err) (void)Script(db, "ROLLBACK");
  return err;
}

// Brings the database to kSchemaVersion in one transaction. Read again
// inside it: another vorn-local on the same folder may have done it first.
vorn::Error Migrate(StoreConnection& db) {
  if (vorn::Error e = Script(db, "BEGIN IMMEDIATE")) return e;
  // The steps sit in a lambda so that each early return inside leads to the one place below that
  // commits or rolls back.
  vorn::Error err = [&]() -> vorn::Error {
    vorn::Result<int64_t> version = UserVersion(db);
    if (!version.ok()) return version.err;
    if (version.value == kSchemaVersion) return vorn::Error();
    auto tables = Query(db, "SELECT COUNT(*) FROM sqlite_master");
    if (!tables.ok()) return tables.err;
    // A new file and a schema 0 database both have version 0. Without any table the file is new
    // and gets the whole current schema at once; otherwise its data has to go through the steps.
    if (Int(tables.value[0], 0) == 0) {
      if (vorn::Error e = Script(db, kSchema)) return e;
    } else {
      // Follows the chain from the stored version. From schema 3, for example, it runs
      // kMigrateFrom3, then kMigrateFrom4 with HashPlainPasswords, and stops when v reaches 5.
      for (int64_t v = version.value; v != kSchemaVersion;) {
        const MigrationStep* step = StepFrom(v);
        if (step == nullptr) {
          return vorn::Error::Msg("no migration from schema " +
                                  std::to_string(v));
        }
        if (step->script != nullptr) {
          if (vorn::Error e = Script(db, step->script)) return e;
        }
        if (step->run != nullptr) {
          if (vorn::Error e = step->run(db)) return e;
        }
        v = step->to;
      }
    }
    return Script(
        db,
        ("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  }();
  if (!err) err = Script(db, "COMMIT");
  if (err) (void)Script(db, "ROLLBACK");
  return err;
}

// The name is joined into SQL text, so only these fixed literals may come out of here. kVersion
// leaves the switch and shares the final return with any value that has no case, so a new
// enumerator needs a case of its own or its writes land in `version`.
std::string ColumnOf(AppNumber field) {
  switch (field) {
    case AppNumber::kAclMode:
      return "acl_mode";
    case AppNumber::kMethod:
      return "method";
    case AppNumber::kMaxDup:
      return "max_dup";
    case AppNumber::kVersion:
      break;
  }
  return "version";
}

// Works like the overload for numbers: fixed literals only, and a value without a case would end
// up as `resource_entry`. Each column gives its own SQL text and so its own cached statement.
std::string ColumnOf(AppText field) {
  switch (field) {
    case AppText::kDesc:
      return "descr";
    case AppText::kUrl:
      return "url";
    case AppText::kFlavor:
      return "flavor";
    case AppText::kBaseImage:
      return "base_image";
    case AppText::kResourceEntry:
      break;
  }
  return "resource_entry";
}

// Reads by position, so the indexes must follow the order of kAccountColumns; change the two
// together.
AccountRow AccountOf(const Row& r) {
  AccountRow a;
  a.uid = static_cast<uint32_t>(Int(r, 0));
  a.email = Text(r, 1);
  a.password_hash = Text(r, 2);
  a.access_key = Text(r, 3);
  a.secret_key = Text(r, 4);
  a.admin = Int(r, 5) != 0;
  return a;
}

// Ends in a space because callers append their WHERE or ORDER BY directly. The other column lists
// below do the same.
constexpr char kAccountColumns[] =
    "SELECT uid, email, password, access_key, secret_key, admin FROM accounts ";

// The positions are those of kAppColumns. A column added there in the middle shifts every index
// after it, so a new one is easiest to add at the end of both.
App AppOf(const Row& r) {
  App a;
  a.name = Text(r, 0);
  a.owner = static_cast<uint32_t>(Int(r, 1));
  a.acl_mode = Int(r, 2);
  a.desc = Text(r, 3);
  a.create_time = Int(r, 4);
  a.method = Int(r, 5);
  a.url = Text(r, 6);
  a.version = Int(r, 7);
  a.flavor = Text(r, 8);
  a.max_dup = Int(r, 9);
  a.next_version = Int(r, 10);
  a.base_image = Text(r, 11);
  a.resource_entry = Text(r, 12);
  a.host_id = static_cast<uint32_t>(Int(r, 13));
  return a;
}

constexpr char kAppColumns[] =
    "SELECT name, owner, acl_mode, descr, create_time, method, url, version, "
    "flavor, max_dup, next_version, base_image, resource_entry, host_id "
    "FROM apps ";

// The positions are those of kVersionColumns.
VersionRow VersionOf(const Row& r) {
  VersionRow v;
  v.app = Text(r, 0);
  v.version = Int(r, 1);
  v.state = Int(r, 2);
  v.create_at = Int(r, 3);
  v.descr = Text(r, 4);
  v.source = Text(r, 5);
  v.log_id = Text(r, 6);
  // The column is named run_spec and the field run_plan; both hold the same text. It is empty
  // until SetVersionOutcome stores one.
  v.run_plan = Text(r, 7);
  return v;
}

constexpr char kVersionColumns[] =
    "SELECT app, version, state, create_at, descr, source, log_id, run_spec "
    "FROM versions ";

// The positions are those of kInstanceColumns.
InstanceRow InstanceOf(const Row& r) {
  InstanceRow i;
  i.app = Text(r, 0);
  i.idx = Int(r, 1);
  i.state = Text(r, 2);
  i.error = Text(r, 3);
  i.flavor = Text(r, 4);
  i.version = Int(r, 5);
  i.started_at = Int(r, 6);
  i.created_at = Int(r, 7);
  return i;
}

constexpr char kInstanceColumns[] =
    "SELECT app, idx, state, error, flavor, version, started_at, created_at "
    "FROM instances ";

// Works on a connection the caller already holds, so that a transaction can read the app as it
// stands under its own write lock. Calling Store::LoadApp there would lease a second connection,
// which cannot see uncommitted changes and may have to be waited for.
vorn::Result<std::optional<App>> LoadAppOn(StoreConnection& db,
                                           std::string_view name) {
  auto rows = Query(db, std::string(kAppColumns) + "WHERE name = ?", {name});
  if (!rows.ok()) return rows.err;
  // A missing app is a success with an empty optional, not an error. The other lookups that return
  // an optional follow the same rule.
  if (rows.value.empty()) return {std::nullopt};
  return {AppOf(rows.value[0])};
}

// Expects the columns ts, idx and line in this order, as RunLog and RunLogTail select them.
std::vector<RunLogLine> RunLogLines(const std::vector<Row>& rows) {
  std::vector<RunLogLine> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back({Int(r, 0), Int(r, 1), Text(r, 2)});
  return out;
}

// Whether the last failure on `db` was SQLite finding the file damaged
// (or not a database at all).
bool FoundDamage(StoreConnection& db) {
  // The low byte is the primary code, and extended codes add their detail above it:
  // SQLITE_CORRUPT_INDEX is 779, and 779 & 0xff is 11, SQLITE_CORRUPT. The code is that of the
  // connection's most recent call, so ask before running anything else on it.
  const int code = sqlite3_errcode(db.handle()) & 0xff;
  return code == SQLITE_CORRUPT || code == SQLITE_NOTADB;
}

// The refusal of a damaged database `file`: what SQLite found, and what
// the user can do about it.
vorn::Error DamagedError(const std::string& file, const std::string& problem) {
  return vorn::Error::Msg(
      "the database " + file + " is damaged (" + problem +
      "); it is left as it is and nothing is served from it. Stop every "
      "vorn-local of this data folder, then restore the file from a copy, "
      "or move it (with its -wal and -shm files) out of the folder to start "
      "with an empty one; --reset removes it instead");
}

// A connection to `file` as every one of the store's is set up: waiting up
// to kBusyMillis for another writer, syncing normally. `flags` adds to
// read and write access (SQLITE_OPEN_CREATE for the first).
vorn::Result<std::unique_ptr<StoreConnection>> OpenConnection(
    const std::string& file, int flags) {
  sqlite3* raw = nullptr;
  // No mutex of SQLite's own: a connection serves one thread at a time.
  const int rc = sqlite3_open_v2(
      file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | flags,
      nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and that handle holds the
    // detailed message. It is null only when there was no memory for it, and then the text of the
    // bare code has to do.
    std::string msg = raw != nullptr ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    // A handle from a failed open must be closed too; closing null does nothing.
    sqlite3_close(raw);
    return vorn::Error::Msg("cannot open " + file + ": " + msg);
  }
  // From here on `conn` owns the handle, and the error returns below close it by destroying
  // `conn`.
  auto conn = std::make_unique<StoreConnection>(raw);
  sqlite3_busy_timeout(raw, kBusyMillis);
  // The WAL is cut back to this size whenever a checkpoint has emptied it,
  // instead of keeping the largest size a burst of writes gave it.
  if (vorn::Error e = Script(*conn,
                             "PRAGMA synchronous=NORMAL; "
                             "PRAGMA journal_size_limit=8388608")) {
    // SQLite opens files lazily, so one that is not a database may be noticed only when the first
    // statements run.
    if (FoundDamage(*conn)) return DamagedError(file, e.Text());
    return vorn::Error::Msg("cannot set up " + file + ": " + e.Text());
  }
  return conn;
}

// Refuses a database that SQLite finds damaged, naming `file` and what the
// user can do. quick_check reads every page and checks the structure of
// each table and index (not that an index matches its table, which would
// take as long again): what damage does to the pages of a file is found.
vorn::Error CheckIntact(StoreConnection& db, const std::string& file) {
  // The argument 1 stops the check at the first problem. An intact file gives a single row with
  // the text "ok".
  auto rows = Query(db, "PRAGMA quick_check(1)");
  std::string problem;
  if (!rows.ok()) {
    // A lock or a read error says nothing about the content of the file, so it gets a plain
    // message and not the advice to restore or move the database.
    if (!FoundDamage(db)) {
      return vorn::Error::Msg("cannot read " + file + ": " +
                              sqlite3_errmsg(db.handle()));
    }
    problem = sqlite3_errmsg(db.handle());
  } else if (rows.value.empty() || Text(rows.value[0], 0) != "ok") {
    problem = rows.value.empty() ? "no check result" : Text(rows.value[0], 0);
  } else {
    return vorn::Error();
  }
  return DamagedError(file, problem);
}

}  // namespace

// The order of the steps matters: damage and an unknown schema are ruled out before the first
// change to an existing database, and migration and password hashing are finished before the
// connection enters the pool. On any error the new connection is closed and no Store is returned.
vorn::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                                 bool reset) {
  // SQLite counts every allocation under one process-wide mutex unless told
  // not to before its first use; with connections on many threads that
  // mutex is what they would all wait for. Too late (SQLite in use
  // already) is harmless: the counting then merely goes on.
  static std::once_flag quiet;
  std::call_once(quiet, [] { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(dir);
  if (reset) {
    // Only what this store writes: the folder may be one the user also
    // keeps other things in.
    for (const std::string& name :
         {std::string(kDbFile), std::string(kDbFile) + "-wal",
          std::string(kDbFile) + "-shm", std::string("archives")}) {
      // Removing something that does not exist is not an error, so a reset of an empty folder
      // succeeds. The same call handles the files and the `archives` directory. The error code is
      // checked each time round because the next call overwrites it; a failure stops the reset
      // with the earlier names already gone.
      fs::remove_all(root / name, ec);
      if (ec) {
        return vorn::Error::Msg("cannot reset " + (root / name).string() +
                                ": " + ec.message());
      }
    }
  }
  // Creates the data folder too if it is missing; folders that exist already are not an error.
  fs::create_directories(root / "archives", ec);
  if (ec) {
    return vorn::Error::Msg("cannot create data folder " + dir + ": " +
                            ec.message());
  }
  // Credentials and every app's releases live here: the folder is the
  // user's alone, whatever mode it had.
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) {
    return vorn::Error::Msg("cannot make data folder " + dir +
                            " private: " + ec.message());
  }
  const std::string file = (fs::path(dir) / kDbFile).string();
  vorn::Result<std::unique_ptr<StoreConnection>> first =
      OpenConnection(file, SQLITE_OPEN_CREATE);
  if (!first.ok()) return first.err;
  // The reference is to the connection object, not to the pointer, so it does not depend on where
  // the pointer is moved later.
  StoreConnection& db = *first.value;
  std::unique_ptr<Store> store(new Store(dir, file));
  // Checked before anything is written or read: a damaged database reads
  // as partly or wholly empty, and what is written over it would bury what
  // can still be saved.
  if (vorn::Error e = CheckIntact(db, file)) return e;
  // The version is read before anything is written: a newer vorn-local's
  // database is left exactly as it is.
  vorn::Result<int64_t> version = UserVersion(db);
  if (!version.ok()) {
    return vorn::Error::Msg("cannot set up " + file + ": " +
                            sqlite3_errmsg(db.handle()));
  }
  if (version.value > kSchemaVersion) {
    return vorn::Error::Msg("data folder " + dir +
                            " was written by a newer vorn-local (schema " +
                            std::to_string(version.value) + ")");
  }
  // Refuses versions below the current one that no step starts from, such as 1 or a negative
  // number. A new file reads 0, which has a step, so it passes on to Migrate.
  if (version.value != kSchemaVersion && StepFrom(version.value) == nullptr) {
    return vorn::Error::Msg("data folder " + dir + " has schema " +
                            std::to_string(version.value) +
                            ", which no vorn-local wrote");
  }
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  // WAL, which the file keeps: readers on their own connections never wait
  // for a writer, nor a writer for them. Normal syncing (set on every
  // connection): a crash may lose the last moments, never the database;
  // every request is a few small writes and must stay fast.
  if (vorn::Error e = Script(db, "PRAGMA journal_mode=WAL")) {
    return vorn::Error::Msg("cannot set up " + file + ": " + e.Text());
  }
  // Read without a lock, so this only decides whether to try; Migrate reads the version again once
  // it holds the write lock.
  if (version.value != kSchemaVersion) {
    if (vorn::Error e = Migrate(db)) {
      return vorn::Error::Msg("cannot set up " + file + ": " + e.Text());
    }
  }
  // Runs at each open, not just after a migration, and needs the current schema in place.
  if (vorn::Error e = HashPlainPasswordsAtOpen(db)) {
    return vorn::Error::Msg("cannot hash the passwords of " + file + ": " +
                            e.Text());
  }
  store->idle_.push_back(std::move(first.value));
  // open_ counts the idle and the leased connections together, so the one just put into the pool
  // has to be counted here.
  store->open_ = 1;
  return store;
}

Store::Store(std::string dir, std::string file)
    : dir_(std::move(dir)), file_(std::move(file)) {}

// Defined here because StoreConnection is a complete type only in this file, and destroying the
// pooled unique_ptrs needs that. No lease may outlive the store, as it gives its connection back
// to it.
Store::~Store() = default;

// Hands out an idle connection if there is one, opens another while the limit allows, and
// otherwise waits for Give. The wait has no time limit, so code that holds a lease must not call a
// Store method that takes its own: with the pool used up, the threads could wait for each other
// forever.
std::unique_ptr<StoreConnection> Store::Take() {
  std::unique_lock<std::mutex> lock(pool_mu_);
  for (;;) {
    if (!idle_.empty()) {
      // The connection given back last goes out first; its statements and its page cache are the
      // most likely to be of use still.
      std::unique_ptr<StoreConnection> conn = std::move(idle_.back());
      idle_.pop_back();
      return conn;
    }
    if (open_ < kMaxConnections) {
      // Counted before the lock is released, so that threads opening at the same moment cannot go
      // beyond kMaxConnections together. The opening itself happens without the lock, since it
      // touches the disk and may wait for another writer.
      ++open_;
      lock.unlock();
      vorn::Result<std::unique_ptr<StoreConnection>> conn =
          OpenConnection(file_, 0);
      if (conn.ok()) return std::move(conn.value);
      // Out of descriptors or memory, say: the connections there are will
      // do, one of them at a time.
      lock.lock();
      // Takes back the place reserved above. Waiting is then sure to have something to wait for:
      // Open put one connection into the pool, and connections are not closed while the store
      // lives.
      --open_;
    }
    // The condition is tested again after each wake-up, and the loop then starts over under the
    // same lock, so the idle connection it saw is still there.
    given_back_.wait(lock, [this] { return !idle_.empty(); });
  }
}

// One connection comes back, so waking one waiter is enough. The inner block releases the mutex
// first, so that the woken thread does not run straight into it.
void Store::Give(std::unique_ptr<StoreConnection> conn) {
  {
    std::lock_guard<std::mutex> lock(pool_mu_);
    idle_.push_back(std::move(conn));
  }
  given_back_.notify_one();
}

// Runs `body` once inside a write transaction and commits only if it returns no error. The body
// must do its SQL on the connection it is given: another one would not see its changes, and a
// write there would wait for this transaction until the busy timeout. Variables the body fills in
// the caller may be set even though the transaction failed, so callers check the error before they
// use them.
vorn::Error Store::Transaction(
    const std::function<vorn::Error(StoreConnection&)>& body) {
  StoreLease db(*this);
  // IMMEDIATE takes SQLite's write lock now, waiting up to the busy
  // timeout while another connection (of this process or another) writes;
  // a transaction that only upgraded on its first write could fail at once
  // instead.
  if (vorn::Error err = Exec(db, "BEGIN IMMEDIATE")) return err;
  vorn::Error err = body(db);
  if (!err) err = Exec(db, "COMMIT");
  // Covers an error from the body as well as a failed COMMIT. SQLite may have rolled back by
  // itself after some errors, and then this statement fails; the result is ignored and the
  // original error returned.
  if (err) (void)Exec(db, "ROLLBACK");
  return err;
}

// A key that is not there gives an empty string, the same as a key stored with an empty value.
vorn::Result<std::string> Store::Meta(std::string_view key) {
  StoreLease db(*this);
  auto rows = Query(db, "SELECT value FROM meta WHERE key = ?", {key});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return std::string();
  return Text(rows.value[0], 0);
}

vorn::Error Store::SetMeta(std::string_view key, std::string_view value) {
  StoreLease db(*this);
  return Exec(db, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)",
              {key, value});
}

// Returns the app's id, assigning one on first use, or 0 when there is no such app. New ids come
// from the counter `next_host_id` in meta, passing over those for which `taken` says true; an
// empty `taken` skips that question.
vorn::Result<uint32_t> Store::HostId(
    std::string_view app, const std::function<bool(uint32_t)>& taken) {
  // Every start asks: the id an app has is read without the write lock.
  {
    // The block ends this lease before Transaction takes its own. Held longer, it would make one
    // call occupy two connections and possibly wait for itself.
    StoreLease db(*this);
    auto rows = Query(db, "SELECT host_id FROM apps WHERE name = ?", {app});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) return uint32_t{0};
    if (const int64_t kept = Int(rows.value[0], 0); kept != 0) {
      return static_cast<uint32_t>(kept);
    }
  }
  uint32_t id = 0;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    // Asked again under the write lock: another caller may have given the app its id since the
    // first read, and that id must stay.
    auto rows = Query(db, "SELECT host_id FROM apps WHERE name = ?", {app});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) return vorn::Error();
    id = static_cast<uint32_t>(Int(rows.value[0], 0));
    if (id != 0) return vorn::Error();
    auto next = Query(db, "SELECT value FROM meta WHERE key = 'next_host_id'");
    if (!next.ok()) return next.err;
    int64_t candidate = kFirstHostId;
    if (!next.value.empty()) {
      int64_t stored = 0;
      // A stored value that is not a number is passed over and the search begins at kFirstHostId;
      // a number below that is raised to it.
      if (ParseInt(Text(next.value[0], 0), &stored)) {
        candidate = std::max<int64_t>(stored, kFirstHostId);
      }
    }
    // `taken` runs while the write lock is held, so it should be quick and must not write through
    // this store. If the counter says n and n is taken, the app gets n + 1 and n + 2 is stored for
    // the next one.
    while (candidate <= kLastHostId && taken &&
           taken(static_cast<uint32_t>(candidate))) {
      ++candidate;
    }
    if (candidate > kLastHostId) {
      return vorn::Error::Msg("no host id is left for app " + std::string(app));
    }
    id = static_cast<uint32_t>(candidate);
    if (vorn::Error e = Exec(db, "UPDATE apps SET host_id = ? WHERE name = ?",
                             {int64_t{id}, app})) {
      return e;
    }
    // Saved together with the app's id. The counter only moves forward here and UnregisterApp
    // leaves it alone, so the id of a removed app is not handed to a new one.
    return Exec(db,
                "INSERT OR REPLACE INTO meta(key, value) "
                "VALUES('next_host_id', ?)",
                {std::to_string(candidate + 1)});
  });
  if (err) {
    id = 0;
    return err;
  }
  return id;
}

// Accounts and tokens.

vorn::Result<uint32_t> Store::AddAccount(const NewAccount& a) {
  // Stays 0 when `only_if_none` is set and an account exists already; that case is a success, and
  // the 0 tells the caller that nothing was added.
  uint32_t uid = 0;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    // Counted under the write lock, so two callers can neither both find the table empty nor
    // compute the same next uid. COALESCE turns the NULL that MAX gives for an empty table into 0.
    auto rows =
        Query(db, "SELECT COUNT(*), COALESCE(MAX(uid), 0) FROM accounts");
    if (!rows.ok()) return rows.err;
    if (a.only_if_none && Int(rows.value[0], 0) > 0) return vorn::Error();
    int64_t next = a.uid;
    if (next == 0) {
      // One more than the highest uid in use, but at least kFirstUid. In an empty table the choice
      // is between kFirstUid and 0 + 1.
      next = std::max<int64_t>(kFirstUid, Int(rows.value[0], 1) + 1);
    }
    // An email, access key or uid that exists already breaks a uniqueness rule, and the whole
    // addition is rolled back.
    if (vorn::Error e = Exec(db,
                             "INSERT INTO accounts(uid, email, password, "
                             "access_key, secret_key, admin) "
                             "VALUES(?, ?, ?, ?, ?, ?)",
                             {next, a.email, a.password_hash, a.access_key,
                              a.secret_key, int64_t{a.admin ? 1 : 0}})) {
      return e;
    }
    // The account's first pair also goes into `keys`, just as the migration from schema 2 does for
    // older accounts, so that KeysOf and ActiveKey find it.
    if (vorn::Error e = Exec(db,
                             "INSERT INTO keys(access_key, uid, secret_key, "
                             "created_at) VALUES(?, ?, ?, "
                             "CAST(strftime('%s', 'now') AS INTEGER))",
                             {a.access_key, next, a.secret_key})) {
      return e;
    }
    uid = static_cast<uint32_t>(next);
    return vorn::Error();
  });
  if (err) return err;
  return uid;
}

vorn::Result<std::vector<AccountRow>> Store::Accounts() {
  StoreLease db(*this);
  std::vector<AccountRow> out;
  auto rows = Query(db, std::string(kAccountColumns) + "ORDER BY uid");
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(AccountOf(r));
  return out;
}

vorn::Result<std::optional<AccountRow>> Store::Account(uint32_t uid) {
  StoreLease db(*this);
  auto rows =
      Query(db, std::string(kAccountColumns) + "WHERE uid = ?", {int64_t{uid}});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  return {AccountOf(rows.value[0])};
}

// Matches only the pair stored in the account row itself. Pairs added with AddKey are in `keys`
// and are found through ActiveKey.
vorn::Result<std::optional<AccountRow>> Store::AccountByAccessKey(
    std::string_view access_key) {
  StoreLease db(*this);
  auto rows = Query(db, std::string(kAccountColumns) + "WHERE access_key = ?",
                    {access_key});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  return {AccountOf(rows.value[0])};
}

vorn::Error Store::IssueToken(const TokenRow& t, bool new_refresh, int64_t now,
                              int64_t purge_before) {
  return Transaction([&](StoreConnection& db) -> vorn::Error {
    // An expires_at of 0 marks a token without an end, so it is left out of the purge. With
    // purge_before 1000, a token that ended at 999 goes and one that ends at 1000 stays.
    if (vorn::Error e = Exec(
            db, "DELETE FROM tokens WHERE expires_at != 0 AND expires_at < ?",
            {purge_before})) {
      return e;
    }
    // Without a new refresh token the existing row keeps its created_at, so issuing another access
    // token does not prolong the life of the refresh token.
    if (new_refresh) {
      if (vorn::Error e =
              Exec(db,
                   "INSERT INTO refresh_tokens(refresh_token, uid, created_at) "
                   "VALUES(?, ?, ?)",
                   {t.refresh_token, int64_t{t.uid}, now})) {
        return e;
      }
    }
    return Exec(
        db,
        "INSERT INTO tokens(access_token, refresh_token, uid, "
        "expires_at) VALUES(?, ?, ?, ?)",
        {t.access_token, t.refresh_token, int64_t{t.uid}, t.expires_at});
  });
}

// Returns the row whatever its expires_at says; comparing that with the time is up to the caller.
vorn::Result<std::optional<TokenRow>> Store::Token(
    std::string_view access_token) {
  StoreLease db(*this);
  auto rows = Query(db,
                    "SELECT access_token, refresh_token, uid, expires_at "
                    "FROM tokens WHERE access_token = ?",
                    {access_token});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  const Row& r = rows.value[0];
  return {TokenRow{Text(r, 0), Text(r, 1), static_cast<uint32_t>(Int(r, 2)),
                   Int(r, 3)}};
}

// Does not judge the token's age; the caller gets created_at for that.
vorn::Result<std::optional<RefreshRow>> Store::RefreshToken(
    std::string_view refresh_token) {
  StoreLease db(*this);
  auto rows = Query(db,
                    "SELECT refresh_token, uid, created_at FROM refresh_tokens "
                    "WHERE refresh_token = ?",
                    {refresh_token});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  const Row& r = rows.value[0];
  return {RefreshRow{Text(r, 0), static_cast<uint32_t>(Int(r, 1)), Int(r, 2)}};
}

// Both kinds go in one transaction: a refresh token left behind could still be used to obtain new
// access tokens.
vorn::Error Store::EndTokensOf(uint32_t uid) {
  return Transaction([&](StoreConnection& db) -> vorn::Error {
    if (vorn::Error e =
            Exec(db, "DELETE FROM tokens WHERE uid = ?", {int64_t{uid}})) {
      return e;
    }
    return Exec(db, "DELETE FROM refresh_tokens WHERE uid = ?", {int64_t{uid}});
  });
}

// Applications.

vorn::Result<std::optional<App>> Store::LoadApp(std::string_view name) {
  StoreLease db(*this);
  return LoadAppOn(db, name);
}

vorn::Result<std::vector<App>> Store::AppsOf(int64_t owner) {
  StoreLease db(*this);
  std::vector<App> out;
  auto rows = Query(
      db,
      std::string(kAppColumns) + "WHERE owner = ? ORDER BY create_time, name",
      {owner});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(AppOf(r));
  return out;
}

// A taken name or a full quota is reported through the outcome, not as an error. The checks and
// the insert share one write lock, so two calls cannot both get the same name or both take the
// last free place.
vorn::Result<RegisterOutcome> Store::RegisterApp(const NewApp& a,
                                                 int64_t quota) {
  RegisterOutcome outcome = RegisterOutcome::kRegistered;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    auto taken = Query(db, "SELECT 1 FROM apps WHERE name = ?", {a.name});
    if (!taken.ok()) return taken.err;
    if (!taken.value.empty()) {
      outcome = RegisterOutcome::kNameTaken;
      return vorn::Error();
    }
    auto rows = Query(db, "SELECT COUNT(*) FROM apps WHERE owner = ?",
                      {int64_t{a.owner}});
    if (!rows.ok()) return rows.err;
    // With a quota of 3, an owner of 2 apps may add one and an owner of 3 may not; a quota of 0
    // refuses any.
    if (Int(rows.value[0], 0) >= quota) {
      outcome = RegisterOutcome::kOverQuota;
      return vorn::Error();
    }
    // The columns not named take their defaults from the schema: next_version 1, version 0 and
    // host_id 0 among them.
    return Exec(db,
                "INSERT INTO apps(name, owner, acl_mode, descr, create_time) "
                "VALUES(?, ?, ?, ?, ?)",
                {a.name, int64_t{a.owner}, a.acl_mode, a.desc, a.create_time});
  });
  if (err) return err;
  return outcome;
}

// Removes the app and the rows that belong to it, and returns the `source` of its uploaded
// versions. Only the database is changed here; the archives themselves are left to the caller, who
// learns their names once the removal is committed.
vorn::Result<std::vector<std::string>> Store::UnregisterApp(
    std::string_view name) {
  std::vector<std::string> archives;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    // Read first, because the deletes below remove the rows that hold the names. A source starts
    // with "src/" for an archive and with "image:" for a pushed image, which has no archive.
    auto rows = Query(
        db, "SELECT source FROM versions WHERE app = ? AND source LIKE 'src/%'",
        {name});
    if (!rows.ok()) return rows.err;
    for (const Row& r : rows.value) archives.push_back(Text(r, 0));
    // Each entry is a table and the column that names the app, joined below to "DELETE FROM acl
    // WHERE app = ?" and the like. The schema has no foreign keys, so a new table with rows per
    // app must be added here, or its rows would pass to the next app of that name.
    for (const char* table :
         {"apps WHERE name", "acl WHERE app", "envs WHERE app",
          "versions WHERE app", "instances WHERE app", "runlog WHERE app",
          "buildlogs WHERE app", "uploads WHERE app", "pushes WHERE app"}) {
      if (vorn::Error e =
              Exec(db, std::string("DELETE FROM ") + table + " = ?", {name})) {
        return e;
      }
    }
    return vorn::Error();
  });
  if (err) return err;
  return archives;
}

// An app that does not exist matches no row, and the call still succeeds; the same holds for
// SetAppText.
vorn::Error Store::SetAppNumber(std::string_view app, AppNumber field,
                                int64_t value) {
  StoreLease db(*this);
  return Exec(db, "UPDATE apps SET " + ColumnOf(field) + " = ? WHERE name = ?",
              {value, app});
}

vorn::Error Store::SetAppText(std::string_view app, AppText field,
                              std::string_view value) {
  StoreLease db(*this);
  return Exec(db, "UPDATE apps SET " + ColumnOf(field) + " = ? WHERE name = ?",
              {value, app});
}

vorn::Result<std::vector<uint32_t>> Store::Acl(std::string_view app) {
  StoreLease db(*this);
  std::vector<uint32_t> out;
  auto rows =
      Query(db, "SELECT uid FROM acl WHERE app = ? ORDER BY uid", {app});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value)
    out.push_back(static_cast<uint32_t>(Int(r, 0)));
  return out;
}

// Can be repeated without harm: granting twice meets the primary key and is ignored, and taking
// away a grant that is not there deletes nothing.
vorn::Error Store::SetAcl(std::string_view app, uint32_t uid, bool granted) {
  StoreLease db(*this);
  return granted ? Exec(db, "INSERT OR IGNORE INTO acl(app, uid) VALUES(?, ?)",
                        {app, int64_t{uid}})
                 : Exec(db, "DELETE FROM acl WHERE app = ? AND uid = ?",
                        {app, int64_t{uid}});
}

vorn::Result<std::map<std::string, std::string>> Store::Envs(
    std::string_view app) {
  StoreLease db(*this);
  std::map<std::string, std::string> out;
  auto rows = Query(db, "SELECT key, value FROM envs WHERE app = ?", {app});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out[Text(r, 0)] = Text(r, 1);
  return out;
}

vorn::Error Store::SetEnv(std::string_view app, std::string_view key,
                          std::string_view value) {
  StoreLease db(*this);
  return Exec(db,
              "INSERT OR REPLACE INTO envs(app, key, value) VALUES(?, ?, ?)",
              {app, key, value});
}

vorn::Error Store::DeleteEnv(std::string_view app, std::string_view key) {
  StoreLease db(*this);
  return Exec(db, "DELETE FROM envs WHERE app = ? AND key = ?", {app, key});
}

// Versions, uploads, pushes and build logs.

vorn::Result<std::optional<VersionRow>> Store::Version(std::string_view app,
                                                       int64_t version) {
  StoreLease db(*this);
  auto rows =
      Query(db, std::string(kVersionColumns) + "WHERE app = ? AND version = ?",
            {app, version});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  return {VersionOf(rows.value[0])};
}

vorn::Result<std::vector<VersionRow>> Store::Versions(std::string_view app) {
  StoreLease db(*this);
  std::vector<VersionRow> out;
  auto rows =
      Query(db, std::string(kVersionColumns) + "WHERE app = ? ORDER BY version",
            {app});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(VersionOf(r));
  return out;
}

// Looks across all apps and gives the oldest version first.
vorn::Result<std::vector<VersionRow>> Store::VersionsInState(int64_t state) {
  StoreLease db(*this);
  std::vector<VersionRow> out;
  auto rows = Query(
      db, std::string(kVersionColumns) + "WHERE state = ? ORDER BY create_at",
      {state});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(VersionOf(r));
  return out;
}

// State and plan change in one statement, so a reader cannot see the new state with the old plan.
vorn::Error Store::SetVersionOutcome(std::string_view app, int64_t version,
                                     int64_t state, std::string_view run_plan) {
  StoreLease db(*this);
  return Exec(db,
              "UPDATE versions SET state = ?, run_spec = ? "
              "WHERE app = ? AND version = ?",
              {state, run_plan, app, version});
}

vorn::Error Store::SetVersionDesc(std::string_view app, int64_t version,
                                  std::string_view descr) {
  StoreLease db(*this);
  return Exec(db, "UPDATE versions SET descr = ? WHERE app = ? AND version = ?",
              {descr, app, version});
}

// Removes the versions in one transaction. `removed` gets one flag per requested number, in the
// same order. If only version 3 exists, a request for 3, 3, 9 gives true, false, false, since the
// second 3 finds the row already gone.
vorn::Result<RemovedVersions> Store::RemoveVersions(
    std::string_view app, const std::vector<int64_t>& versions) {
  RemovedVersions out;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    for (int64_t v : versions) {
      auto rows = Query(
          db,
          "SELECT source, log_id FROM versions WHERE app = ? AND version = ?",
          {app, v});
      if (!rows.ok()) return rows.err;
      // Pushed before the `continue`, so that the flags stay aligned with `versions`.
      out.removed.push_back(!rows.value.empty());
      if (rows.value.empty()) continue;
      const std::string source = Text(rows.value[0], 0);
      // rfind with position 0 tests for the prefix only. Sources of pushed images are not
      // reported, as they name no archive.
      if (source.rfind("src/", 0) == 0) out.archives.push_back(source);
      // The log is found through the version's log_id, which was read above and is gone once the
      // version row is deleted.
      if (vorn::Error e = Exec(db, "DELETE FROM buildlogs WHERE id = ?",
                               {Text(rows.value[0], 1)})) {
        return e;
      }
      if (vorn::Error e =
              Exec(db, "DELETE FROM versions WHERE app = ? AND version = ?",
                   {app, v})) {
        return e;
      }
    }
    return vorn::Error();
  });
  if (err) return err;
  return out;
}

vorn::Error Store::AddUploadToken(const UploadRow& u) {
  StoreLease db(*this);
  return Exec(db,
              "INSERT INTO uploads(token, app, uid, key, deadline, used) "
              "VALUES(?, ?, ?, ?, ?, ?)",
              {u.token, u.app, int64_t{u.uid}, u.key, u.deadline,
               int64_t{u.used ? 1 : 0}});
}

// Returns used and expired tokens too; `used` and `deadline` are there for the caller to judge.
// ClaimUpload does its own checks.
vorn::Result<std::optional<UploadRow>> Store::UploadToken(
    std::string_view token) {
  StoreLease db(*this);
  auto rows = Query(db,
                    "SELECT token, app, uid, key, deadline, used FROM uploads "
                    "WHERE token = ?",
                    {token});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  const Row& r = rows.value[0];
  return {UploadRow{Text(r, 0), Text(r, 1), static_cast<uint32_t>(Int(r, 2)),
                    Text(r, 3), Int(r, 4), Int(r, 5) != 0}};
}

// Turns an upload token into a new version: it checks the token, marks it used, takes the app's
// next version number, writes the build log and the version, and calls `keep` last. A refused
// token or a missing app is an outcome, not an error, and changes nothing.
vorn::Result<ClaimOutcome> Store::ClaimUpload(
    const UploadClaim& c, const std::function<vorn::Error()>& keep) {
  ClaimOutcome out;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    // An unknown token, a wrong key, a used token and a late one all give no row, and so the same
    // refusal. A claim made exactly at the deadline still counts.
    auto rows = Query(db,
                      "SELECT app FROM uploads WHERE token = ? AND key = ? "
                      "AND used = 0 AND deadline >= ?",
                      {c.token, c.key, c.now});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) {
      out.kind = ClaimOutcome::kTokenRefused;
      return vorn::Error();
    }
    // The app is the one the token was issued for, not one the claim could name.
    out.app = Text(rows.value[0], 0);
    vorn::Result<std::optional<App>> loaded = LoadAppOn(db, out.app);
    if (!loaded.ok()) return loaded.err;
    const std::optional<App>& app = loaded.value;
    if (!app) {
      out.kind = ClaimOutcome::kNoApp;
      return vorn::Error();
    }
    // With next_version at 4, this upload becomes version 4 and the app moves on to 5. The write
    // lock held since the start keeps a second claim from reading the same number.
    const int64_t version = app->next_version;
    if (vorn::Error e = Exec(db, "UPDATE uploads SET used = 1 WHERE token = ?",
                             {c.token})) {
      return e;
    }
    if (vorn::Error e =
            Exec(db, "UPDATE apps SET next_version = ? WHERE name = ?",
                 {version + 1, out.app})) {
      return e;
    }
    if (vorn::Error e = Exec(db,
                             "INSERT INTO buildlogs(id, app, version, text) "
                             "VALUES(?, ?, ?, ?)",
                             {c.log_id, out.app, version, c.log_text})) {
      return e;
    }
    if (vorn::Error e =
            Exec(db,
                 "INSERT INTO versions(app, version, state, create_at, descr, "
                 "source, log_id) VALUES(?, ?, ?, ?, ?, ?, ?)",
                 {out.app, version, c.state, c.create_at, c.descr, c.key,
                  c.log_id})) {
      return e;
    }
    // Called after the rows are written but before they are committed, so an error from it undoes
    // them, and the token can be used again. It runs under the write lock and must not write
    // through the store itself.
    if (vorn::Error e = keep()) return e;
    out.kind = ClaimOutcome::kCreated;
    out.version = version;
    return vorn::Error();
  });
  if (err) return err;
  return out;
}

vorn::Error Store::AddPush(const PushRow& p) {
  StoreLease db(*this);
  return Exec(db,
              "INSERT INTO pushes(image_name, app, uid, descr) "
              "VALUES(?, ?, ?, ?)",
              {p.image_name, p.app, int64_t{p.uid}, p.descr});
}

// Records the client's report on a push and, when it succeeded, creates the version for the image.
// `found` stays as it was when this user has no such push or the app is gone.
vorn::Result<PushOutcome> Store::CompletePush(
    const PushReport& r,
    const std::function<std::string(int64_t version)>& log_text) {
  PushOutcome out;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    auto rows = Query(db,
                      "SELECT app, descr, done FROM pushes "
                      "WHERE image_name = ? AND uid = ?",
                      {r.image_name, int64_t{r.uid}});
    if (!rows.ok()) return rows.err;
    if (rows.value.empty()) return vorn::Error();
    const std::string app_name = Text(rows.value[0], 0);
    vorn::Result<std::optional<App>> loaded = LoadAppOn(db, app_name);
    if (!loaded.ok()) return loaded.err;
    const std::optional<App>& app = loaded.value;
    if (!app) return vorn::Error();
    out.found = true;
    if (Int(rows.value[0], 2) != 0) {
      // A client that lost the first reply learns the same version again.
      auto made = Query(db,
                        "SELECT version FROM versions WHERE app = ? AND "
                        "source = ?",
                        {app_name, "image:" + r.image_name});
      if (!made.ok()) return made.err;
      // No row is found when the first report was a failure or the version has been removed since;
      // out.version then keeps its initial value.
      if (!made.value.empty()) out.version = Int(made.value[0], 0);
      return vorn::Error();
    }
    // Marked done for a failed push too, so a later report of success for the same image creates
    // no version.
    if (vorn::Error e =
            Exec(db, "UPDATE pushes SET done = 1 WHERE image_name = ?",
                 {r.image_name})) {
      return e;
    }
    // Returning without an error commits the mark made above.
    if (!r.success) return vorn::Error();
    const int64_t version = app->next_version;
    if (vorn::Error e =
            Exec(db, "UPDATE apps SET next_version = ? WHERE name = ?",
                 {version + 1, app_name})) {
      return e;
    }
    // The log text is asked for only now because it may name the version, whose number is not
    // known before this point.
    if (vorn::Error e =
            Exec(db,
                 "INSERT INTO buildlogs(id, app, version, text) "
                 "VALUES(?, ?, ?, ?)",
                 {r.log_id, app_name, version, log_text(version)})) {
      return e;
    }
    // The source "image:" plus the image name is what the lookup for a repeated report searches
    // for, so both places must build it alike.
    if (vorn::Error e =
            Exec(db,
                 "INSERT INTO versions(app, version, state, create_at, descr, "
                 "source, log_id) VALUES(?, ?, ?, ?, ?, ?, ?)",
                 {app_name, version, r.state, r.create_at,
                  Text(rows.value[0], 1), "image:" + r.image_name, r.log_id})) {
      return e;
    }
    out.version = version;
    return vorn::Error();
  });
  if (err) return err;
  return out;
}

// The text is joined inside the UPDATE, so appends from several threads cannot overwrite each
// other's part. An unknown log_id changes nothing and is no error.
vorn::Error Store::AppendBuildLog(std::string_view log_id,
                                  std::string_view text) {
  StoreLease db(*this);
  return Exec(db, "UPDATE buildlogs SET text = text || ? WHERE id = ?",
              {text, log_id});
}

vorn::Result<std::optional<std::string>> Store::BuildLogText(
    std::string_view log_id) {
  StoreLease db(*this);
  auto rows = Query(db, "SELECT text FROM buildlogs WHERE id = ?", {log_id});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  return {Text(rows.value[0], 0)};
}

// Instances and run logs.

vorn::Result<std::vector<InstanceRow>> Store::Instances(std::string_view app,
                                                        int64_t first,
                                                        int64_t last) {
  StoreLease db(*this);
  std::vector<InstanceRow> out;
  auto rows = Query(db,
                    std::string(kInstanceColumns) +
                        "WHERE app = ? AND idx BETWEEN ? AND ? ORDER BY idx",
                    {app, first, last});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(InstanceOf(r));
  return out;
}

vorn::Result<std::vector<InstanceRow>> Store::InstancesInState(
    std::string_view state) {
  StoreLease db(*this);
  std::vector<InstanceRow> out;
  auto rows = Query(
      db, std::string(kInstanceColumns) + "WHERE state = ? ORDER BY app, idx",
      {state});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(InstanceOf(r));
  return out;
}

vorn::Result<int64_t> Store::InstanceCount(std::string_view app) {
  StoreLease db(*this);
  auto rows = Query(db, "SELECT COUNT(*) FROM instances WHERE app = ?", {app});
  if (!rows.ok()) return rows.err;
  return rows.value.empty() ? int64_t{0} : Int(rows.value[0], 0);
}

// Writes a batch in one transaction. A status for an instance that was removed meanwhile matches
// no row and does not bring the instance back.
vorn::Error Store::SetInstanceStatuses(
    const std::vector<InstanceStatus>& statuses) {
  if (statuses.empty()) return vorn::Error();
  return Transaction([&](StoreConnection& db) -> vorn::Error {
    for (const InstanceStatus& s : statuses) {
      // The flavor is bound twice, once for the test and once as the value: an empty one leaves
      // the stored flavor as it is.
      if (vorn::Error e = Exec(db,
                               "UPDATE instances SET state = ?, error = ?, "
                               "started_at = ?, flavor = CASE WHEN ? = '' "
                               "THEN flavor ELSE ? END WHERE app = ? AND "
                               "idx = ?",
                               {s.state, s.error, s.started_at, s.flavor,
                                s.flavor, s.app, s.idx})) {
        return e;
      }
    }
    return vorn::Error();
  });
}

vorn::Error Store::SetInstanceVersion(std::string_view app, int64_t first,
                                      int64_t last, int64_t version) {
  return Transaction([&](StoreConnection& db) -> vorn::Error {
    return Exec(db,
                "UPDATE instances SET version = ? WHERE app = ? AND idx "
                "BETWEEN ? AND ?",
                {version, app, first, last});
  });
}

// Brings the app to the instances 1 to n. From 2 to 4 it creates 3 and 4; from 4 to 2 it reports 4
// and 3 as removed, the highest first. Instances that remain keep their version, flavor and times.
vorn::Result<ResizeOutcome> Store::ResizeInstances(std::string_view app,
                                                   int64_t n, int64_t version,
                                                   std::string_view flavor,
                                                   int64_t now) {
  ResizeOutcome out;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    auto rows = Query(
        db, "SELECT COALESCE(MAX(idx), 0) FROM instances WHERE app = ?", {app});
    if (!rows.ok()) return rows.err;
    // The highest index stands for the number of instances. That works because instances are added
    // right after it and removed from the top, so the numbers have no gaps.
    const int64_t have = Int(rows.value[0], 0);
    for (int64_t i = have + 1; i <= n; ++i) {
      if (vorn::Error e =
              Exec(db,
                   "INSERT INTO instances(app, idx, state, flavor, "
                   "version, started_at, created_at) "
                   "VALUES(?, ?, ?, ?, ?, ?, ?)",
                   {app, i, kStarting, flavor, version, now, now})) {
        return e;
      }
      out.created.push_back(i);
    }
    for (int64_t i = have; i > n; --i) out.removed.push_back(i);
    // Runs when growing as well, where no index lies above n and nothing is deleted.
    return Exec(db, "DELETE FROM instances WHERE app = ? AND idx > ?",
                {app, n});
  });
  if (err) return err;
  return out;
}

// The batch is one transaction, and so one commit instead of one per line. The ids follow the
// order of `lines`, and the log readers below sort by them.
vorn::Error Store::AppendRunLogs(const std::vector<RunLogEntry>& lines) {
  if (lines.empty()) return vorn::Error();
  return Transaction([&](StoreConnection& db) -> vorn::Error {
    for (const RunLogEntry& l : lines) {
      if (vorn::Error e = Exec(db,
                               "INSERT INTO runlog(app, idx, ts, line) "
                               "VALUES(?, ?, ?, ?)",
                               {l.app, l.idx, l.ts, l.line})) {
        return e;
      }
    }
    return vorn::Error();
  });
}

// The range includes `from` and excludes `to`, so adjoining ranges repeat no line: 10 to 20 covers
// the times 10 to 19. Lines come in the order they were stored, even where their times do not
// rise.
vorn::Result<std::vector<RunLogLine>> Store::RunLog(std::string_view app,
                                                    int64_t from, int64_t to) {
  StoreLease db(*this);
  auto rows = Query(db,
                    "SELECT ts, idx, line FROM runlog "
                    "WHERE app = ? AND ts >= ? AND ts < ? ORDER BY id",
                    {app, from, to});
  if (!rows.ok()) return rows.err;
  return RunLogLines(rows.value);
}

vorn::Result<std::vector<RunLogLine>> Store::RunLogTail(std::string_view app,
                                                        int64_t n) {
  StoreLease db(*this);
  // The inner query picks the n newest lines by walking the ids downwards, and the outer one puts
  // them back in rising order.
  auto rows = Query(db,
                    "SELECT ts, idx, line FROM (SELECT id, ts, idx, line "
                    "FROM runlog WHERE app = ? ORDER BY id DESC LIMIT ?) "
                    "ORDER BY id",
                    {app, n});
  if (!rows.ok()) return rows.err;
  return RunLogLines(rows.value);
}

// Measures first, then drops the excess: with 1000 bytes stored and 600 to keep, at least 400 go.
// A log within its limit gives zero or less, and DropOldestRunLog then does nothing. Lines added
// between the two steps are not part of the total.
vorn::Error Store::TrimRunLog(std::string_view app, int64_t idx,
                              int64_t keep_bytes) {
  vorn::Result<int64_t> total = RunLogBytes(app, idx);
  if (!total.ok()) return total.err;
  return DropOldestRunLog(app, idx, total.value - keep_bytes).err;
}

vorn::Result<int64_t> Store::RunLogBytes(std::string_view app, int64_t idx) {
  StoreLease db(*this);
  // The cast makes LENGTH count bytes; for text it counts characters, and "é" is one character but
  // two bytes in UTF-8. DropOldestRunLog measures in the same way, so the two figures can be
  // compared.
  auto rows = Query(db,
                    "SELECT COALESCE(SUM(LENGTH(CAST(line AS BLOB))), 0) "
                    "FROM runlog WHERE app = ? AND idx = ?",
                    {app, idx});
  if (!rows.ok()) return rows.err;
  return rows.value.empty() ? int64_t{0} : Int(rows.value[0], 0);
}

// Drops whole lines from the oldest on until at least `bytes` are gone, and returns how much that
// was. For lines of 300 bytes each and a request of 400, two lines go and the result is 600.
vorn::Result<int64_t> Store::DropOldestRunLog(std::string_view app, int64_t idx,
                                              int64_t bytes) {
  if (bytes <= 0) return int64_t{0};
  int64_t dropped = 0;
  vorn::Error err = Transaction([&](StoreConnection& db) -> vorn::Error {
    // The oldest lines, in steps, until enough is found: the index on
    // (app, idx, id) hands them over in order without a scan of the rest.
    constexpr int64_t kStep = 4096;
    // The id of the last line chosen so far. It tells the next query where to go on and the DELETE
    // where to stop; 0 means that no line was found.
    int64_t upto = 0;
    while (dropped < bytes) {
      auto rows = Query(db,
                        "SELECT id, LENGTH(CAST(line AS BLOB)) FROM runlog "
                        "WHERE app = ? AND idx = ? AND id > ? ORDER BY id "
                        "LIMIT ?",
                        {app, idx, upto, kStep});
      if (!rows.ok()) return rows.err;
      for (const Row& r : rows.value) {
        upto = Int(r, 0);
        dropped += Int(r, 1);
        if (dropped >= bytes) break;
      }
      // A page that is not full was the last one. Without this the loop would not end when the log
      // holds fewer bytes than were asked for.
      if (static_cast<int64_t>(rows.value.size()) < kStep) break;
    }
    if (upto == 0) return vorn::Error();
    // Removes just the lines counted above: the write lock has kept other writers out since the
    // transaction began.
    return Exec(db, "DELETE FROM runlog WHERE app = ? AND idx = ? AND id <= ?",
                {app, idx, upto});
  });
  if (err) return err;
  return dropped;
}

// Applies to all apps at once; a line stamped exactly `ts` stays.
vorn::Error Store::PruneRunLogBefore(int64_t ts) {
  StoreLease db(*this);
  return Exec(db, "DELETE FROM runlog WHERE ts < ?", {ts});
}

// Access keys.

namespace {

// The positions are those of kKeyColumns below.
KeyRow KeyOf(const Row& r) {
  return KeyRow{Text(r, 0), static_cast<uint32_t>(Int(r, 1)), Text(r, 2),
                Int(r, 3), Int(r, 4) != 0};
}

constexpr char kKeyColumns[] =
    "SELECT access_key, uid, secret_key, created_at, revoked FROM keys ";

}  // namespace

// Revoked keys keep their rows, so an access key that was ever added and revoked is refused as a
// duplicate here.
vorn::Error Store::AddKey(const KeyRow& k) {
  StoreLease db(*this);
  return Exec(db,
              "INSERT INTO keys(access_key, uid, secret_key, created_at, "
              "revoked) VALUES(?, ?, ?, ?, ?)",
              {k.access_key, int64_t{k.uid}, k.secret_key, k.created_at,
               int64_t{k.revoked ? 1 : 0}});
}

// Includes the revoked pairs. created_at has a resolution of one second, so rowid decides the
// order of pairs made within the same second.
vorn::Result<std::vector<KeyRow>> Store::KeysOf(uint32_t uid) {
  StoreLease db(*this);
  std::vector<KeyRow> out;
  auto rows = Query(
      db, std::string(kKeyColumns) + "WHERE uid = ? ORDER BY created_at, rowid",
      {int64_t{uid}});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) out.push_back(KeyOf(r));
  return out;
}

// True for a revoked key as well, which lets a caller tell a revoked key from one that never
// existed; ActiveKey finds only those still in force.
vorn::Result<bool> Store::KnownAccessKey(std::string_view access_key) {
  StoreLease db(*this);
  auto rows =
      Query(db, "SELECT 1 FROM keys WHERE access_key = ?", {access_key});
  if (!rows.ok()) return rows.err;
  return !rows.value.empty();
}

vorn::Result<std::optional<KeyRow>> Store::ActiveKey(
    std::string_view access_key) {
  StoreLease db(*this);
  auto rows = Query(
      db, std::string(kKeyColumns) + "WHERE access_key = ? AND revoked = 0",
      {access_key});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  return {KeyOf(rows.value[0])};
}

vorn::Result<bool> Store::RevokeKey(uint32_t uid, std::string_view access_key) {
  StoreLease db(*this);
  // RETURNING gives a row only if the UPDATE changed one. The result is therefore false for an
  // unknown key, another account's key and one revoked before, and of two calls at once only one
  // gets true.
  auto rows = Query(db,
                    "UPDATE keys SET revoked = 1 WHERE access_key = ? AND "
                    "uid = ? AND revoked = 0 RETURNING 1",
                    {access_key, int64_t{uid}});
  if (!rows.ok()) return rows.err;
  return !rows.value.empty();
}

vorn::Result<std::optional<AccountRow>> Store::AccountByEmail(
    std::string_view email) {
  StoreLease db(*this);
  auto rows =
      Query(db, std::string(kAccountColumns) + "WHERE email = ?", {email});
  if (!rows.ok()) return rows.err;
  if (rows.value.empty()) return {std::nullopt};
  return {AccountOf(rows.value[0])};
}

vorn::Result<std::vector<NumberedRunLogLine>> Store::RunLogAfter(
    std::string_view app, int64_t after, int64_t limit) {
  StoreLease db(*this);
  std::vector<NumberedRunLogLine> out;
  auto rows = Query(db,
                    "SELECT id, ts, idx, line FROM (SELECT id, ts, idx, line "
                    "FROM runlog WHERE app = ? AND id > ? ORDER BY id DESC "
                    "LIMIT ?) ORDER BY id",
                    {app, after, limit});
  if (!rows.ok()) return rows.err;
  for (const Row& r : rows.value) {
    out.push_back({Int(r, 0), Int(r, 1), Int(r, 2), Text(r, 3)});
  }
  return out;
}

}  // namespace vorn::local
