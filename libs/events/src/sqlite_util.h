// Small helpers over the SQLite C interface shared by the event store's files.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <optional>
#include <string>
#include <cstdint>
#include <string_view>

#include "kv/events/event_store.h"
#include "kv/utf8.h"

namespace kv::events::detail {

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

// Logs a failure to read events.db once per distinct text (event_store.cpp).
void report_read_failure(const std::string& what);

// The newest events on an open connection, as recent_events answers them: false, with
// `out` empty, when the query fails. Rows that cannot be read raise `skipped`.
bool read_recent(sqlite3* db, std::optional<Decision> filter, std::int64_t limit, std::vector<EventRecord>& out,
                 std::size_t* skipped);

inline Stmt prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
    report_read_failure(std::string("could not query events.db: ") + sqlite3_errmsg(db));
    sqlite3_finalize(s);
    return nullptr;
  }
  return Stmt(s);
}

// Text as a typed reader takes it: TEXT holding valid UTF-8, else unreadable.
inline std::optional<std::string> column_text(sqlite3_stmt* s, int i) {
  if (i < 0 || sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  const unsigned char* p = sqlite3_column_text(s, i);
  std::string_view v(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  if (!kv::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A real number as a typed reader takes it: REAL, or an INTEGER widened.
inline std::optional<double> column_real(sqlite3_stmt* s, int i) {
  if (i < 0) return std::nullopt;
  int t = sqlite3_column_type(s, i);
  if (t == SQLITE_FLOAT || t == SQLITE_INTEGER) return sqlite3_column_double(s, i);
  return std::nullopt;
}

inline std::optional<sqlite3_int64> column_int(sqlite3_stmt* s, int i) {
  if (i < 0 || sqlite3_column_type(s, i) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

}  // namespace kv::events::detail
