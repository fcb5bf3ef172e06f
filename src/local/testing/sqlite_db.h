// For vorn-local's black-box tests: the test's own SQLite connection to
// the database of a data folder, as a second process would have one.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace vorn::local::testing {

// One connection of the test's own to a database file.
class Db {
 public:
  explicit Db(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
        SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs `sql`; every row's columns joined by "|", one row a line.
  std::string Exec(const std::string& sql) {
    std::string out;
    char* err = nullptr;
    auto row = [](void* to, int n, char** values, char**) {
      auto* text = static_cast<std::string*>(to);
      for (int i = 0; i < n; ++i) {
        if (i > 0) *text += '|';
        *text += values[i] != nullptr ? values[i] : "NULL";
      }
      *text += '\n';
      return 0;
    };
    if (sqlite3_exec(db_, sql.c_str(), row, &out, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err != nullptr ? err : "?");
      sqlite3_free(err);
    }
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace vorn::local::testing
