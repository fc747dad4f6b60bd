// The event store: events.db, where the sidecar records one row per decision it takes
// about AI traffic. This module opens the database (creating it and bringing its schema
// up to date once per path per process), answers the read-only queries the status
// snapshot and the AI-tools list are built from, and offers the one insert the sidecar
// uses. The queries never fail towards the caller: a database that cannot be used gives
// the empty answer. Called from the blocking pool (state, list_tools) and by the
// stand-in sidecar (insert_event).
//
// A read failure is logged once per distinct failure, so a broken database polled every
// 3 s does not fill the log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "kv/result.h"

struct sqlite3;

namespace kv::events {

using json = nlohmann::ordered_json;

// Names the database; carries no connection. Callers build one per command call.
struct EventStore {
  std::filesystem::path path;
  std::uint64_t busy_timeout_ms = 2000;
  // Where the cached activity reader (activity.h) keeps its summary of this database
  // between processes; empty: kept in memory only.
  std::filesystem::path aggregates_path{};
};

struct EventRecord {
  std::int64_t id = 0;
  double ts = 0;
  std::string host, app, surface, decision, threat, tier, preview, event_id;
  std::vector<std::string> findings;
  std::vector<std::string> unscanned;
  std::string resolution = "engine";
  std::optional<double> local_score;
  bool operator==(const EventRecord&) const = default;
};

struct DecisionTotals {
  std::int64_t blocked = 0, redacted = 0, allowed = 0, total = 0;
  bool operator==(const DecisionTotals&) const = default;
};

struct TrendPoint {
  std::int64_t total = 0, blocked = 0;
  bool operator==(const TrendPoint&) const = default;
};

struct DestinationRow {
  std::string app, host, tier;
  std::int64_t events = 0;
  double last_seen = 0;
  std::int64_t blocked = 0, redacted = 0;
  bool operator==(const DestinationRow&) const = default;
};

enum class Decision { Block, Redact, Allow, Hold };
const char* decision_text(Decision d);

json to_json(const EventRecord& e);
json to_json(const DecisionTotals& t);
json to_json(const TrendPoint& p);
json to_json(const DestinationRow& d);

// Each as its JSON text, so that a failed comparison in a test shows the fields.
std::ostream& operator<<(std::ostream& os, const EventRecord& e);
std::ostream& operator<<(std::ostream& os, const DecisionTotals& t);
std::ostream& operator<<(std::ostream& os, const TrendPoint& p);
std::ostream& operator<<(std::ostream& os, const DestinationRow& d);

// An open connection; closes on destruction.
struct DbCloser {
  void operator()(sqlite3* db) const;
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

// Who opens: the agent only reads and must never checkpoint the WAL (a second
// connection checkpointing while another resets the WAL is what corrupts old SQLite
// libraries); the sidecar writes and checkpoints as SQLite does by default.
enum class Role { Reader, Writer };

// Opens (creating with mode 0600 when missing) and, on the first successful open of the
// path in this process, sets WAL mode and creates or migrates the schema.
Result<Db> open_events_db(const EventStore& store, Role role = Role::Reader);

// Logs the SQLite library version (once per process; later calls do nothing).
void log_sqlite_version();

// The plain queries. Rows that cannot be read are left out of the answer (one bad row
// must not read as "no activity"); `skipped`, when given, is raised by their number.
std::vector<EventRecord> recent_events(const EventStore& store, std::optional<Decision> filter,
                                       std::int64_t limit, std::size_t* skipped = nullptr);
// Without `since`: the last 86400 s before `now` (the wall clock when absent).
DecisionTotals decision_totals(const EventStore& store, std::optional<double> since,
                               std::optional<double> now = std::nullopt);
// `days` local calendar days ending with the day of `now`, oldest first.
std::vector<TrendPoint> daily_trend(const EventStore& store, std::int64_t days,
                                    std::optional<double> now = std::nullopt);
std::vector<DestinationRow> app_summary(const EventStore& store, std::optional<double> since,
                                        std::int64_t limit, std::size_t* skipped = nullptr);

// One new row, as the sidecar records it.
struct NewEvent {
  double ts = 0;
  std::string host, app, surface = "desktop", decision, threat, tier = "web", preview, event_id;
  std::vector<std::string> findings;
  std::string resolution = "engine";
  std::optional<double> local_score;
  std::string path;
  std::vector<std::string> unscanned;
};
// Inserts one row; answers its id.
Result<std::int64_t> insert_event(const EventStore& store, const NewEvent& event);

// Wall-clock time in Unix seconds with fraction.
double unix_now();

}  // namespace kv::events
