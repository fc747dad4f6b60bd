/*
 * Stores and queries guard decision events in a SQLite file, events.db, that only the current user
 * can read. open_events_db opens each connection and, once per process for each path, switches the
 * file to WAL and applies the schema and column migrations. The read functions (recent_events,
 * decision_totals, daily_trend, app_summary) open a reader connection and return empty results on
 * any failure, so the activity page shows nothing rather than an error. insert_event opens a
 * writer connection and returns its errors to the caller. The to_json overloads and stream
 * operators turn the records into JSON for display.
 */
#include "kv/events/event_store.h"

#include <sqlite3.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <ostream>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/events/local_days.h"
#include "kv/log.h"
#include "kv/strict_json.h"
#include "sqlite_util.h"

namespace kv::events {
namespace {

using detail::column_int;
using detail::column_real;
using detail::column_text;
using detail::prepare;
using detail::Stmt;

// Logger target name passed to both log calls in this file.
constexpr const char* LOG_TARGET = "quessel_shell_lib::events";

// IF NOT EXISTS makes rerunning this on every first open harmless; the descending ts index serves
// the time-window queries.
constexpr const char* SCHEMA =
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts REAL NOT NULL, "
    "host TEXT NOT NULL DEFAULT '', "
    "app TEXT NOT NULL DEFAULT '', "
    "surface TEXT NOT NULL DEFAULT 'desktop', "
    "decision TEXT NOT NULL, "
    "threat TEXT NOT NULL DEFAULT '', "
    "tier TEXT NOT NULL DEFAULT 'web', "
    "preview TEXT NOT NULL DEFAULT '', "
    "event_id TEXT NOT NULL DEFAULT '', "
    "findings TEXT NOT NULL DEFAULT ''"
    ");"
    "CREATE INDEX IF NOT EXISTS idx_events_ts ON events(ts DESC);";

// Each statement adds one column and stays in the list forever; on a file that already has the
// column it fails with "duplicate column name", which open_unreported treats as already applied.
constexpr const char* MIGRATIONS[] = {
    "ALTER TABLE events ADD COLUMN resolution TEXT NOT NULL DEFAULT 'engine'",
    "ALTER TABLE events ADD COLUMN local_score REAL",
    "ALTER TABLE events ADD COLUMN path TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE events ADD COLUMN unscanned TEXT NOT NULL DEFAULT ''",
};

// Guards migrated_paths and is held for the whole first-open setup of a path.
std::mutex& migrated_mu() {
  static std::mutex mu;
  return mu;
}
std::set<std::string>& migrated_paths() {
  static std::set<std::string> paths;
  return paths;
}

// Creates the missing folders readable by this user alone: they hold the prompt previews.
void make_private_dirs(const std::filesystem::path& dir) {
  // Calls mkdir on each growing prefix and ignores its result; folders that already exist keep
  // their mode, and only new ones get 0700.
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    ::mkdir(partial.c_str(), 0700);
  }
}

// A null handle means SQLite could not even allocate a connection, so there is no error message to
// ask it for.
Error db_error(sqlite3* db, const char* what) {
  return err(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// Decodes a JSON array of strings. A missing, empty, unparseable or non-array value gives an empty
// list, and so does any non-string element: ["a",1] gives {} rather than {"a"}.
std::vector<std::string> string_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  auto doc = parse_strict_json(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    if (!v.is_string()) return {};
    out.push_back(v.get<std::string>());
  }
  return out;
}

// JSON has no NaN or infinity, so those become null.
json finite_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// Inverse of string_list: an empty list is stored as "[]".
std::string dump_list(const std::vector<std::string>& list) { return json(list).dump(); }

}  // namespace

void DbCloser::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

// These are the texts stored in the decision column and compared by the queries below; a value
// outside the enum gives "".
const char* decision_text(Decision d) {
  switch (d) {
    case Decision::Block: return "block";
    case Decision::Redact: return "redact";
    case Decision::Allow: return "allow";
    case Decision::Hold: return "hold";
  }
  return "";
}

// Fractional seconds since the Unix epoch, the unit of the ts column.
double unix_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void log_sqlite_version() {
  static std::once_flag once;
  // Logs only on the first call in the process.
  std::call_once(once, [] {
    log::info(LOG_TARGET, "event store uses the SQLite library", {log::str("sqlite_version", sqlite3_libversion())});
  });
}

namespace detail {

void report_read_failure(const std::string& what) {
  // The page polls every few seconds: one line per distinct failure, so the log shows a
  // broken database without filling up with it.
  static std::mutex mu;
  static std::set<std::string> reported;
  {
    std::lock_guard l(mu);
    // At most 64 distinct messages are kept, which bounds the set; failures after that are not
    // logged at all.
    if (reported.count(what) || reported.size() >= 64) return;
    reported.insert(what);
  }
  // Logged outside the lock so a slow log call doesn't hold up other readers.
  log::warn(LOG_TARGET, "events.db cannot be read; the activity shows as empty", {log::display("error", what)});
}

}  // namespace detail

namespace {

// Opens a connection without logging its failure; open_events_db decides whether to report it.
Result<Db> open_unreported(const EventStore& store, Role role) {
  std::error_code ec;
  // An absolute path means relative paths and later working-directory changes map to the same
  // migrated_paths key.
  std::filesystem::path path = std::filesystem::absolute(store.path, ec);
  if (ec) return err("could not resolve the path of events.db: " + ec.message());
  // Normalizing makes "a/./b" and "a/b" the same key.
  path = path.lexically_normal();
  make_private_dirs(path.parent_path());  // a failure shows at the open
  std::string text = path.string();
  // An embedded NUL would silently cut the path short at c_str().
  if (text.find('\0') != std::string::npos || !kv::valid_utf8(text)) return err("the path of events.db is not valid");

  // The file holds prompt previews: create it readable by this user alone. SQLite gives
  // its -wal and -shm files the same mode.
  int fd = ::open(text.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  // O_EXCL leaves an existing file untouched; the open then fails as expected, and the descriptor
  // is only needed to create the file.
  if (fd >= 0) ::close(fd);

  sqlite3* raw = nullptr;
  // The path is absolute, so it can never be taken for a "file:" URI.
  int rc = sqlite3_open_v2(text.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  // The handle is owned before rc is checked, because SQLite can return one even when the open
  // fails.
  Db db(raw);
  if (rc != SQLITE_OK) return db_error(raw, "could not open events.db");
  sqlite3_extended_result_codes(raw, 1);
  if (role == Role::Reader) {
    // Readers close without checkpointing, so closing a polling connection does not run WAL
    // cleanup.
    if (sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) {
      return db_error(raw, "could not configure events.db");
    }
  }
  // Clamping to 2^30 ms keeps the int cast from overflowing: 5000000000 becomes 1073741824.
  if (sqlite3_busy_timeout(raw, static_cast<int>(std::min<std::uint64_t>(store.busy_timeout_ms, 1u << 30))) != SQLITE_OK) {
    return db_error(raw, "could not set the busy timeout");
  }

  // Held through the whole setup, so two threads opening a new path cannot both run the
  // migrations.
  std::lock_guard guard(migrated_mu());
  if (migrated_paths().count(text)) return db;
  if (sqlite3_exec(raw, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return db_error(raw, "could not set the journal mode");
  }
  if (sqlite3_exec(raw, SCHEMA, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(raw, "could not create the schema");
  for (const char* m : MIGRATIONS) {
    char* msg = nullptr;
    // The error text is copied before sqlite3_free releases it.
    if (sqlite3_exec(raw, m, nullptr, nullptr, &msg) != SQLITE_OK) {
      std::string why = msg ? msg : sqlite3_errmsg(raw);
      sqlite3_free(msg);
      if (why.find("duplicate column name") == std::string::npos) return err("could not migrate events.db: " + why);
    }
  }
  // Recorded only after every step succeeded, so a failed setup is retried on the next open.
  migrated_paths().insert(text);
  return db;
}

}  // namespace

Result<Db> open_events_db(const EventStore& store, Role role) {
  Result<Db> db = open_unreported(store, role);
  // Only reader failures are logged; writer failures go back to the caller of insert_event.
  if (!db && role == Role::Reader) detail::report_read_failure(db.error());
  return db;
}

namespace detail {

// Fills out with up to limit newest events by id (insertion order, not ts), adds unreadable rows
// to *skipped, and returns false on any SQLite error.
bool read_recent(sqlite3* db, std::optional<Decision> filter, std::int64_t limit, std::vector<EventRecord>& out,
                 std::size_t* skipped) {
  Stmt st = prepare(db, filter ? "SELECT * FROM events WHERE decision = ?1 ORDER BY id DESC LIMIT ?2"
                               : "SELECT * FROM events ORDER BY id DESC LIMIT ?1");
  if (!st) return false;
  sqlite3_stmt* s = st.get();
  if (filter) {
    if (sqlite3_bind_text(s, 1, decision_text(*filter), -1, SQLITE_STATIC) != SQLITE_OK ||
        sqlite3_bind_int64(s, 2, limit) != SQLITE_OK) {
      return false;
    }
  } else if (sqlite3_bind_int64(s, 1, limit) != SQLITE_OK) {
    return false;
  }
  // SELECT * returns columns in table order, which depends on the order the ALTER TABLE migrations
  // ran in, so each index is looked up once by name.
  auto col = [&](std::string_view name) {
    for (int i = 0, n = sqlite3_column_count(s); i < n; ++i) {
      if (name == sqlite3_column_name(s, i)) return i;
    }
    return -1;
  };
  const int c_id = col("id"), c_ts = col("ts"), c_host = col("host"), c_app = col("app"), c_surface = col("surface"),
            c_decision = col("decision"), c_threat = col("threat"), c_tier = col("tier"), c_preview = col("preview"),
            c_event_id = col("event_id"), c_findings = col("findings"), c_unscanned = col("unscanned"),
            c_resolution = col("resolution"), c_score = col("local_score");
  // Cleared first, so out never mixes rows from an earlier call.
  out.clear();
  std::size_t left_out = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto id = column_int(s, c_id);
    auto ts = column_real(s, c_ts);
    auto host = column_text(s, c_host), app = column_text(s, c_app), surface = column_text(s, c_surface),
         decision = column_text(s, c_decision), threat = column_text(s, c_threat), tier = column_text(s, c_tier),
         preview = column_text(s, c_preview);
    // A row whose required fields cannot be read is counted and skipped instead of failing the
    // whole read.
    if (!id || !ts || !host || !app || !surface || !decision || !threat || !tier || !preview) {
      ++left_out;
      continue;
    }
    EventRecord e;
    e.id = *id;
    e.ts = *ts;
    e.host = std::move(*host);
    e.app = std::move(*app);
    e.surface = std::move(*surface);
    e.decision = std::move(*decision);
    e.threat = std::move(*threat);
    e.tier = std::move(*tier);
    e.preview = std::move(*preview);
    // Columns added by migrations fall back to the same defaults their ALTER TABLE gives.
    e.event_id = column_text(s, c_event_id).value_or("");
    e.findings = string_list(column_text(s, c_findings));
    e.unscanned = string_list(column_text(s, c_unscanned));
    e.resolution = column_text(s, c_resolution).value_or("engine");
    e.local_score = column_real(s, c_score);
    out.push_back(std::move(e));
  }
  // An error partway through discards what was read, so the caller never sees a partial list.
  if (rc != SQLITE_DONE) {
    out.clear();
    return false;
  }
  // Adds to the caller's count instead of resetting it, and only when the read succeeded.
  if (skipped) *skipped += left_out;
  return true;
}

}  // namespace detail

// Any failure yields an empty vector; the return of read_recent can be ignored because it leaves
// out empty on failure.
std::vector<EventRecord> recent_events(const EventStore& store, std::optional<Decision> filter, std::int64_t limit,
                                       std::size_t* skipped) {
  auto db = open_events_db(store);
  if (!db) return {};
  std::vector<EventRecord> out;
  detail::read_recent(db->get(), filter, limit, out, skipped);
  return out;
}

DecisionTotals decision_totals(const EventStore& store, std::optional<double> since, std::optional<double> now) {
  // Defaults to the 24 hours before now: with now = 100000 the window starts at 13600.
  double start = since ? *since : now.value_or(unix_now()) - 86400.0;
  auto db = open_events_db(store);
  if (!db) return {};
  Stmt st = prepare(db->get(), "SELECT decision, COUNT(*) c FROM events WHERE ts >= ?1 GROUP BY decision");
  if (!st || sqlite3_bind_double(st.get(), 1, start) != SQLITE_OK) return {};
  DecisionTotals t;
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    // A decision that is not readable text is none of the three and counts nowhere.
    auto decision = column_text(st.get(), 0).value_or("");
    auto count = column_int(st.get(), 1);
    // A count that is not an integer abandons the whole result.
    if (!count) return {};
    std::int64_t* slot = decision == "block"    ? &t.blocked
                         : decision == "redact" ? &t.redacted
                         : decision == "allow"  ? &t.allowed
                                                 : nullptr;
    // Hold and unknown decisions are skipped, so total is blocked + redacted + allowed rather than
    // the row count.
    if (!slot) continue;
    *slot = *count;
    t.total += *count;
  }
  if (rc != SQLITE_DONE) return {};
  return t;
}

// Counts events per local day window for the last days days, preparing the statement once and
// resetting it for each window.
std::vector<TrendPoint> daily_trend(const EventStore& store, std::int64_t days, std::optional<double> now) {
  auto db = open_events_db(store);
  if (!db) return {};
  Stmt st = prepare(db->get(),
                    "SELECT COUNT(*) c, SUM(CASE WHEN decision='block' THEN 1 ELSE 0 END) b FROM events "
                    "WHERE ts >= ?1 AND ts < ?2 AND decision IN ('allow', 'redact', 'block')");
  // Checked after prepare, but days < 1 gives an empty result either way.
  if (!st || days < 1) return {};
  std::vector<TrendPoint> out;
  for (auto [start, end] : local_day_windows(now.value_or(unix_now()), days)) {
    sqlite3_stmt* s = st.get();
    sqlite3_reset(s);
    if (sqlite3_bind_double(s, 1, start) != SQLITE_OK || sqlite3_bind_double(s, 2, end) != SQLITE_OK) return {};
    if (sqlite3_step(s) != SQLITE_ROW) return {};
    TrendPoint p;
    auto c = column_int(s, 0);
    if (!c) return {};
    p.total = *c;
    // SUM over a window with no rows is NULL, which becomes 0 here.
    p.blocked = column_int(s, 1).value_or(0);
    out.push_back(p);
  }
  return out;
}

// tier is not grouped; because MAX(ts) is the only min/max aggregate, SQLite takes it from the row
// holding the latest ts.
std::vector<DestinationRow> app_summary(const EventStore& store, std::optional<double> since, std::int64_t limit,
                                        std::size_t* skipped) {
  auto db = open_events_db(store);
  if (!db) return {};
  Stmt st = prepare(db->get(),
                    "SELECT app, host, tier, COUNT(*) AS events, MAX(ts) AS last_seen, "
                    "SUM(CASE WHEN decision='block'  THEN 1 ELSE 0 END) AS blocked, "
                    "SUM(CASE WHEN decision='redact' THEN 1 ELSE 0 END) AS redacted "
                    "FROM events WHERE ts >= ?1 GROUP BY app, host ORDER BY events DESC LIMIT ?2");
  if (!st) return {};
  sqlite3_stmt* s = st.get();
  // With no since, 0.0 includes every event.
  if (sqlite3_bind_double(s, 1, since.value_or(0.0)) != SQLITE_OK || sqlite3_bind_int64(s, 2, limit) != SQLITE_OK) {
    return {};
  }
  std::vector<DestinationRow> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    auto app = column_text(s, 0), host = column_text(s, 1), tier = column_text(s, 2);
    auto events = column_int(s, 3);
    auto last_seen = column_real(s, 4);
    if (!app || !host || !tier || !events || !last_seen) {
      // Counted at once, so a row skipped before a later step error stays counted even though the
      // result is empty.
      if (skipped) ++*skipped;
      continue;
    }
    DestinationRow r{std::move(*app), std::move(*host), std::move(*tier), *events, *last_seen,
                     column_int(s, 5).value_or(0), column_int(s, 6).value_or(0)};
    out.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) return {};
  return out;
}

// Parameters are bound in column order: ?1 is ts, the loop binds ?2 to ?11, then ?12 is
// local_score, ?13 path and ?14 unscanned.
Result<std::int64_t> insert_event(const EventStore& store, const NewEvent& e) {
  auto db = open_events_db(store, Role::Writer);
  if (!db) return err(db.error());
  Stmt st = prepare(db->get(),
                    "INSERT INTO events (ts, host, app, surface, decision, threat, tier, preview, event_id, findings, "
                    "resolution, local_score, path, unscanned) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
  if (!st) return db_error(db->get(), "could not prepare the insert");
  sqlite3_stmt* s = st.get();
  std::string findings = dump_list(e.findings), unscanned = dump_list(e.unscanned);
  int i = 1;
  bool ok = sqlite3_bind_double(s, i++, e.ts) == SQLITE_OK;
  for (const std::string* t : std::initializer_list<const std::string*>{&e.host, &e.app, &e.surface, &e.decision, &e.threat, &e.tier, &e.preview, &e.event_id,
                               &findings, &e.resolution}) {
    // SQLITE_TRANSIENT makes SQLite copy each string, so the locals findings and unscanned need
    // only live until the bind.
    ok = ok && sqlite3_bind_text(s, i++, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT) == SQLITE_OK;
  }
  // A missing score is stored as SQL NULL and reads back as an empty local_score.
  ok = ok && (e.local_score ? sqlite3_bind_double(s, i, *e.local_score) : sqlite3_bind_null(s, i)) == SQLITE_OK;
  ++i;
  ok = ok && sqlite3_bind_text(s, i++, e.path.data(), static_cast<int>(e.path.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  ok = ok && sqlite3_bind_text(s, i++, unscanned.data(), static_cast<int>(unscanned.size()), SQLITE_TRANSIENT) == SQLITE_OK;
  if (!ok) return db_error(db->get(), "could not bind the event");
  if (sqlite3_step(s) != SQLITE_DONE) return db_error(db->get(), "could not insert the event");
  // The new row id is the event's id column.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db->get()));
}

// ts and local_score go through finite_or_null so the object can always be dumped as JSON.
json to_json(const EventRecord& e) {
  json j = json::object();
  j["id"] = e.id;
  j["ts"] = finite_or_null(e.ts);
  j["host"] = e.host;
  j["app"] = e.app;
  j["surface"] = e.surface;
  j["decision"] = e.decision;
  j["threat"] = e.threat;
  j["tier"] = e.tier;
  j["preview"] = e.preview;
  j["event_id"] = e.event_id;
  j["findings"] = e.findings;
  j["unscanned"] = e.unscanned;
  j["resolution"] = e.resolution;
  j["local_score"] = e.local_score ? finite_or_null(*e.local_score) : json(nullptr);
  return j;
}

json to_json(const DecisionTotals& t) {
  return json{{"blocked", t.blocked}, {"redacted", t.redacted}, {"allowed", t.allowed}, {"total", t.total}};
}

json to_json(const TrendPoint& p) { return json{{"total", p.total}, {"blocked", p.blocked}}; }

json to_json(const DestinationRow& d) {
  json j = json::object();
  j["app"] = d.app;
  j["host"] = d.host;
  j["tier"] = d.tier;
  j["events"] = d.events;
  j["last_seen"] = finite_or_null(d.last_seen);
  j["blocked"] = d.blocked;
  j["redacted"] = d.redacted;
  return j;
}

// Each operator writes the compact JSON dump of its record.
std::ostream& operator<<(std::ostream& os, const EventRecord& e) { return os << to_json(e).dump(); }
std::ostream& operator<<(std::ostream& os, const DecisionTotals& t) { return os << to_json(t).dump(); }
std::ostream& operator<<(std::ostream& os, const TrendPoint& p) { return os << to_json(p).dump(); }
std::ostream& operator<<(std::ostream& os, const DestinationRow& d) { return os << to_json(d).dump(); }

}  // namespace kv::events
