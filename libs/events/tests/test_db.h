// Test helpers: a temporary folder and raw SQL on a real events.db.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "kv/events/activity.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::events::testing {

using kv::testing::TempDir;

// Runs every statement in sql on a connection of its own, then closes it, so what it writes is
// committed before the store reads. A failing ASSERT here returns only from exec, and the message
// carries SQLite's error text and the SQL.
inline void exec(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string why = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why << "\n" << sql;
}

// Joins every column of every row with "|", printing SQL NULL as "NULL". Several rows therefore
// run together into one string. Errors are not checked, so a failing query yields an empty string.
inline std::string query_one(const std::filesystem::path& db_path, const std::string& sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  std::string out;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* p, int n, char** v, char**) {
        auto* o = static_cast<std::string*>(p);
        for (int i = 0; i < n; ++i) {
          // The separator goes before every value except the very first, across row boundaries
          // too.
          if (!o->empty()) *o += "|";
          *o += v[i] ? v[i] : "NULL";
        }
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

// The fast reader's answer against the plain queries, member by member.
inline void expect_same(const Activity& fast, const Activity& plain, const std::string& where) {
  // counts, week, trend and recent are compared whole; destinations are compared through their
  // JSON text.
  EXPECT_EQ(fast.counts, plain.counts) << where;
  EXPECT_EQ(fast.week, plain.week) << where;
  EXPECT_EQ(fast.trend, plain.trend) << where;
  EXPECT_EQ(fast.recent, plain.recent) << where;
  // An ASSERT here leaves only this helper, which keeps the loop from indexing past the shorter
  // list. Callers check HasFatalFailure to stop the test.
  ASSERT_EQ(fast.destinations.size(), plain.destinations.size()) << where;
  for (std::size_t i = 0; i < fast.destinations.size(); ++i) {
    EXPECT_EQ(to_json(fast.destinations[i]).dump(), to_json(plain.destinations[i]).dump()) << where << " #" << i;
  }
  EXPECT_EQ(fast.skipped_rows, plain.skipped_rows) << where;
}

// The table as an older sidecar created it: the eleven original columns.
inline const char* ORIGINAL_SCHEMA =
    "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts REAL NOT NULL, host TEXT NOT NULL DEFAULT '', "
    "app TEXT NOT NULL DEFAULT '', surface TEXT NOT NULL DEFAULT 'desktop', decision TEXT NOT NULL, "
    "threat TEXT NOT NULL DEFAULT '', tier TEXT NOT NULL DEFAULT 'web', preview TEXT NOT NULL DEFAULT '', "
    "event_id TEXT NOT NULL DEFAULT '', findings TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX idx_events_ts ON events(ts DESC);";

using ScopedTz = kv::testing::ScopedTimeZone;

}  // namespace kv::events::testing
