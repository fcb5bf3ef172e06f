// The emulator's state: one SQLite database in the data folder, with the
// schema of every service (accounts, tokens, applications, versions,
// instances, run logs, build logs, upload tokens, pushes).
//
// A Store serialises all access behind one lock, so the services' handler
// threads and the background build and heartbeat threads may share it.
// Transaction() holds that lock for a whole group of statements; the lock
// is recursive, so Query and Exec may be called inside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace vorn::local {

/// One SQL value: NULL, an integer or a text (blobs are stored as text).
using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Value>;

/// The integer of `v`; 0 for NULL or a text.
int64_t AsInt(const Value& v);
/// The text of `v`; "" for NULL, the decimal digits of an integer.
std::string AsText(const Value& v);

class Store {
 public:
  /// Opens (creating it and its folder when missing) the database of data
  /// folder `dir`. With `reset`, everything stored there before is removed
  /// first. The error names the folder or SQLite's message.
  static vorn::Result<std::unique_ptr<Store>> Open(const std::string& dir,
                                                   bool reset);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  /// The data folder; archives live under it beside the database.
  const std::string& dir() const { return dir_; }

  /// Runs one statement with `args` bound to its "?" placeholders and
  /// returns all result rows.
  vorn::Result<std::vector<Row>> Query(std::string_view sql,
                                       const std::vector<Value>& args = {});
  /// Runs one statement and discards any rows.
  vorn::Error Exec(std::string_view sql, const std::vector<Value>& args = {});
  /// The rowid of the last insert on this connection (read it inside the
  /// same Transaction as the insert).
  int64_t LastInsertId();

  /// Runs `body` inside BEGIN IMMEDIATE ... COMMIT under the store's lock;
  /// an error from `body` (or from SQLite) rolls everything back.
  vorn::Error Transaction(const std::function<vorn::Error()>& body);

  /// A value kept in the meta table; "" when absent.
  std::string Meta(std::string_view key);
  vorn::Error SetMeta(std::string_view key, std::string_view value);

 private:
  Store(sqlite3* db, std::string dir) : db_(db), dir_(std::move(dir)) {}
  vorn::Error SqlError(std::string_view what) const;

  std::recursive_mutex mu_;
  sqlite3* db_;
  std::string dir_;
};

}  // namespace vorn::local
