/*
 * Opens the SQLite database, creates its tables and runs statements against it over a single
 * connection. Open prepares the folder, configures the connection and hands back a Store that owns
 * it. From then on statements go through Query, which compiles, binds, steps and copies each row
 * into Values that AsInt and AsText read back. Exec, Meta, SetMeta and Transaction are built on
 * Query, and a recursive mutex lets them nest while keeping other threads out.
 */
#include "local/store.h"

#include <sqlite3.h>

#include <filesystem>
#include <system_error>

namespace vorn::local {
namespace {

// Times: create_time and create_at in nanoseconds, everything else in
// seconds since the Unix epoch. Version numbers are never reused: apps
// carries the next one.
constexpr char kSchema[] = R"sql(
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

// Reset also derives the names of the "-wal" and "-shm" side files from this, so a rename carries
// over to them.
constexpr char kDbFile[] = "vorn-local.db";

// Lets Query return early from a bind or step error without leaking the compiled statement.
struct StmtFree {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFree>;

}  // namespace

// A text is not parsed: "42" gives 0 here, while AsText turns the integer 42 into "42".
int64_t AsInt(const Value& v) {
  const int64_t* i = std::get_if<int64_t>(&v);
  return i != nullptr ? *i : 0;
}

std::string AsText(const Value& v) {
  if (const std::string* s = std::get_if<std::string>(&v)) return *s;
  if (const int64_t* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return std::string();
}

vorn::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir,
                                                 bool reset) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path root(dir);
  // Must be read before create_directories below, after which the folder would exist in either
  // case.
  const bool existed = fs::exists(root, ec);
  if (reset) {
    // Only what this store writes: the folder may be one the user also
    // keeps other things in.
    for (const std::string& name :
         {std::string(kDbFile), std::string(kDbFile) + "-wal",
          std::string(kDbFile) + "-shm", std::string("archives")}) {
      // A missing path is not an error for remove_all, so a reset works on a new or partly filled
      // folder too.
      fs::remove_all(root / name, ec);
      if (ec) {
        return vorn::Error::Msg("cannot reset " + (root / name).string() +
                                ": " + ec.message());
      }
    }
  }
  // Creates the root as well, being the parent of "archives"; folders already present are
  // accepted.
  fs::create_directories(root / "archives", ec);
  if (ec) {
    return vorn::Error::Msg("cannot create data folder " + dir + ": " +
                            ec.message());
  }
  // Credentials live in the database: a folder made here is the user's
  // alone; an existing one keeps the permissions its owner gave it.
  if (!existed) {
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  const std::string file = (fs::path(dir) / kDbFile).string();
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
      nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. It carries the message and still
    // has to be closed, so the text is copied first. The handle is null only when it could not be
    // allocated, and then the code rc supplies the text.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return vorn::Error::Msg("cannot open " + file + ": " + msg);
  }
  // The Store owns the connection from here on, so the error returns below close it through the
  // destructor.
  std::unique_ptr<Store> store(new Store(db, dir));
  // Comes before the switch to WAL because SQLite gives the side files the same permissions as the
  // database file.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write,
                  fs::perm_options::replace, ec);
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  // WAL with normal syncing: a crash may lose the last moments, never the
  // database; every request is a few small writes and must stay fast.
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
    char* err = nullptr;
    // sqlite3_exec runs every statement in the string, which kSchema needs; Query would run just
    // the first. IF NOT EXISTS makes this harmless on an existing database, but it also means that
    // a column added to kSchema does not reach a table already there.
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err != nullptr ? err : "unknown error";
      sqlite3_free(err);
      return vorn::Error::Msg("cannot set up " + file + ": " + msg);
    }
  }
  return store;
}

// sqlite3_close refuses while statements are still open; Query finalizes its own before returning,
// so none remain.
Store::~Store() { sqlite3_close(db_); }

// Reads the connection's latest error, so call it with the lock held and before any other SQLite
// call replaces the message.
vorn::Error Store::SqlError(std::string_view what) const {
  return vorn::Error::Msg("sqlite: " + std::string(what) + ": " +
                          sqlite3_errmsg(db_));
}

vorn::Result<std::vector<Row>> Store::Query(std::string_view sql,
                                            const std::vector<Value>& args) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  sqlite3_stmt* raw = nullptr;
  // Compiles only the first statement in sql; with a null tail pointer, text after it is ignored
  // silently.
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw,
                         nullptr) != SQLITE_OK) {
    return SqlError(sql);
  }
  Stmt stmt(raw);
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers placeholders from 1, so args[0] goes to position 1. A surplus argument fails
    // with a range error, while a placeholder left without one reads as NULL.
    const int pos = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    if (const int64_t* n = std::get_if<int64_t>(&args[i])) {
      rc = sqlite3_bind_int64(raw, pos, *n);
    } else if (const std::string* s = std::get_if<std::string>(&args[i])) {
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      rc = sqlite3_bind_text(raw, pos, s->data(), static_cast<int>(s->size()),
                             SQLITE_TRANSIENT);
    } else {
      rc = sqlite3_bind_null(raw, pos);
    }
    if (rc != SQLITE_OK) return SqlError(sql);
  }
  std::vector<Row> rows;
  for (;;) {
    const int rc = sqlite3_step(raw);
    if (rc == SQLITE_DONE) break;
    // An error midway drops the rows gathered so far; callers get the full result or an error.
    if (rc != SQLITE_ROW) return SqlError(sql);
    Row row;
    const int n = sqlite3_column_count(raw);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(raw, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(raw, c)));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        // Texts, blobs and floating-point values end up here, the last converted to text by
        // SQLite. The text is fetched before its byte count because the conversion can change the
        // length. Passing the length keeps embedded zero bytes.
        default: {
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

vorn::Error Store::Exec(std::string_view sql, const std::vector<Value>& args) {
  return Query(sql, args).err;
}

int64_t Store::LastInsertId() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  return sqlite3_last_insert_rowid(db_);
}

// The lock is held from BEGIN to the end, so other threads' statements cannot slip into the
// transaction. Calling Transaction again inside body fails, as SQLite does not nest BEGIN; that
// inner call returns before its ROLLBACK, leaving the outer transaction open.
vorn::Error Store::Transaction(const std::function<vorn::Error()>& body) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (vorn::Error err = Exec("BEGIN IMMEDIATE")) return err;
  vorn::Error err = body();
  if (!err) err = Exec("COMMIT");
  // Also covers a failed COMMIT, which can leave the transaction open. The rollback's own result
  // is dropped so that the caller sees the original error.
  if (err) (void)Exec("ROLLBACK");
  return err;
}

std::string Store::Meta(std::string_view key) {
  auto rows = Query("SELECT value FROM meta WHERE key = ?", {std::string(key)});
  // A failed query looks the same to the caller as an absent key.
  if (!rows.ok() || rows.value.empty()) return std::string();
  return AsText(rows.value[0][0]);
}

vorn::Error Store::SetMeta(std::string_view key, std::string_view value) {
  // key is the primary key, so a second write replaces the earlier row.
  return Exec("INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)",
              {std::string(key), std::string(value)});
}

}  // namespace vorn::local
