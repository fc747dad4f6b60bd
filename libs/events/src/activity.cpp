#include "kv/events/activity.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <unordered_map>

#include "kv/events/local_days.h"
#include "sqlite_util.h"

namespace kv::events {
namespace {

using detail::prepare;
using detail::Stmt;

constexpr double DAY = 86400.0;
constexpr double WEEK = 7 * DAY;
constexpr std::int64_t TREND_DAYS = 7;
constexpr std::int64_t RECENT_LIMIT = 200;
constexpr std::size_t DESTINATION_LIMIT = 12;

enum : std::uint8_t { OTHER = 0, ALLOW, REDACT, BLOCK };
// How a row's ts compares with the numeric window bounds, as SQLite compares values:
// text and blobs sort above every number; NULL matches no comparison.
enum : std::uint8_t { TS_NUMBER = 0, TS_ABOVE_NUMBERS };

struct Row {
  double ts;             // +inf for a ts that sorts above numbers
  std::int64_t id;
  std::uint32_t triple;  // interned (app, host, tier)
  std::uint8_t decision;
  std::uint8_t ts_kind;
};

// The order of the kept copy: by ts as SQLite compares it, then by id.
bool row_less(const Row& a, const Row& b) {
  if (a.ts_kind != b.ts_kind) return a.ts_kind < b.ts_kind;
  if (a.ts != b.ts) return a.ts < b.ts;
  return a.id < b.id;
}

// Whether the row lies before a "ts >= bound" window.
bool before_bound(const Row& r, double bound) { return r.ts_kind == TS_NUMBER && r.ts < bound; }

// A column value as grouping sees it: storage class and bytes.
struct Value {
  int type = SQLITE_NULL;
  std::string bytes;
  double number = 0;
  bool readable_text() const { return type == SQLITE_TEXT && kv::valid_utf8(bytes); }
};

Value read_value(sqlite3_stmt* s, int i) {
  Value v;
  v.type = sqlite3_column_type(s, i);
  if (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT) {
    v.number = sqlite3_column_double(s, i);
    // Integer and real values that are equal group together in SQLite.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.number);
    v.bytes = buf;
  } else if (v.type != SQLITE_NULL) {
    const void* p = v.type == SQLITE_BLOB ? sqlite3_column_blob(s, i) : sqlite3_column_text(s, i);
    v.bytes.assign(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  }
  return v;
}

int type_rank(int type) {
  switch (type) {
    case SQLITE_NULL: return 0;
    case SQLITE_INTEGER:
    case SQLITE_FLOAT: return 1;
    case SQLITE_TEXT: return 2;
    default: return 3;
  }
}

// SQLite's order of values under the BINARY collation.
int compare(const Value& a, const Value& b) {
  int ra = type_rank(a.type), rb = type_rank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) return a.number < b.number ? -1 : a.number > b.number ? 1 : 0;
  int c = std::memcmp(a.bytes.data(), b.bytes.data(), std::min(a.bytes.size(), b.bytes.size()));
  if (c != 0) return c < 0 ? -1 : 1;
  return a.bytes.size() < b.bytes.size() ? -1 : a.bytes.size() > b.bytes.size() ? 1 : 0;
}

std::string key_of(const Value& v) {
  std::string k(1, static_cast<char>(type_rank(v.type)));
  k += v.bytes;
  return k;
}

struct Group {
  Value app, host;
};

struct Triple {
  std::uint32_t group;
  Value tier;
};

struct GroupTally {
  std::int64_t events = 0;
  std::int64_t by[4] = {0, 0, 0, 0};
  // The greatest ts in the window and, among rows holding it, the lowest id: that row
  // supplies the grouped query's bare column tier.
  bool has_max = false;
  std::uint8_t max_kind = TS_NUMBER;
  double max_ts = -INFINITY;
  std::int64_t max_id = 0;
  std::uint32_t max_triple = 0;
};

// Counts one row in a group's tally.
void tally_add(GroupTally& g, const Row& r) {
  ++g.events;
  ++g.by[r.decision];
  bool higher = !g.has_max || r.ts_kind > g.max_kind || (r.ts_kind == g.max_kind && r.ts > g.max_ts);
  bool tie_lower_id = g.has_max && r.ts_kind == g.max_kind && r.ts == g.max_ts && r.id < g.max_id;
  if (higher || tie_lower_id) {
    g.has_max = true;
    g.max_kind = r.ts_kind;
    g.max_ts = r.ts;
    g.max_id = r.id;
    g.max_triple = r.triple;
  }
}

using Windows = std::vector<std::pair<double, double>>;

struct Cache {
  std::mutex mu;
  bool valid = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::int64_t count = 0;   // rows in the table at the last refresh
  std::int64_t max_id = 0;  // highest id read
  double cutoff = 0;        // rows with a numeric ts below it are not kept
  std::vector<Row> rows;    // sorted by row_less
  std::vector<Group> groups;
  std::unordered_map<std::string, std::uint32_t> group_index;
  std::vector<Triple> triples;
  std::unordered_map<std::string, std::uint32_t> triple_index;

  // The running aggregates of the windows as of the last snapshot. A new row updates
  // them as it is placed; moving the window starts forward takes out the rows that
  // fell behind; a start that moved back, or other trend days, recounts.
  bool aggregates = false;
  double week_start = 0, day_start = 0;
  std::size_t week_pos = 0, day_pos = 0;  // first row inside each window
  std::int64_t week[4] = {0, 0, 0, 0}, day[4] = {0, 0, 0, 0};
  std::vector<GroupTally> tally;  // per group, over the week window
  std::vector<GroupTally> all_time;  // per group, every row with ts >= 0
  Windows days;
  std::vector<std::array<std::int64_t, 4>> trend;

  void clear() {
    valid = false;
    aggregates = false;
    count = 0;
    max_id = std::numeric_limits<std::int64_t>::min();
    rows.clear();
    rows.shrink_to_fit();
    groups.clear();
    group_index.clear();
    triples.clear();
    triple_index.clear();
    tally.clear();
    all_time.clear();
  }

  std::uint32_t intern(Value app, Value host, Value tier) {
    std::string ak = key_of(app);
    std::string gk = std::to_string(ak.size()) + ':' + ak + key_of(host);
    auto [git, gnew] = group_index.try_emplace(gk, static_cast<std::uint32_t>(groups.size()));
    if (gnew) groups.push_back(Group{std::move(app), std::move(host)});
    std::string tk = std::to_string(git->second);
    tk.push_back('\0');
    tk += key_of(tier);
    auto [tit, tnew] = triple_index.try_emplace(tk, static_cast<std::uint32_t>(triples.size()));
    if (tnew) triples.push_back(Triple{git->second, std::move(tier)});
    return tit->second;
  }

  std::size_t lower(double bound) const {
    return static_cast<std::size_t>(
        std::partition_point(rows.begin(), rows.end(), [&](const Row& r) { return before_bound(r, bound); }) -
        rows.begin());
  }

  void add_to_week(const Row& r) {
    ++week[r.decision];
    if (tally.size() < groups.size()) tally.resize(groups.size());
    tally_add(tally[triples[r.triple].group], r);
  }

  // Every row list_tools counts (ts >= 0, or not a number), whether or not the windows
  // still reach it: rows are only appended, so these tallies only grow, and a deletion
  // rebuilds them with the rest of the cache.
  void add_to_all_time(const Row& r) {
    if (all_time.size() < groups.size()) all_time.resize(groups.size());
    tally_add(all_time[triples[r.triple].group], r);
  }

  // Rows leave the week in sorted order, so a group's greatest row leaves last: its
  // record changes only when the group empties.
  void remove_from_week(const Row& r) {
    --week[r.decision];
    GroupTally& g = tally[triples[r.triple].group];
    --g.events;
    --g.by[r.decision];
    if (g.events == 0) g = GroupTally{};
  }

  void add_to_trend(const Row& r) {
    if (r.ts_kind != TS_NUMBER || days.empty() || r.ts < days.front().first || r.ts >= days.back().second) return;
    std::size_t i = 0;
    while (r.ts >= days[i].second) ++i;
    ++trend[i][r.decision];
  }

  // Places one new row and counts it in the windows it falls in.
  void place(const Row& r) {
    if (rows.empty() || row_less(rows.back(), r)) rows.push_back(r);
    else rows.insert(std::upper_bound(rows.begin(), rows.end(), r, row_less), r);
    if (!aggregates) return;
    // A row before a window lands ahead of the window's first row.
    if (before_bound(r, week_start)) ++week_pos;
    else add_to_week(r);
    if (before_bound(r, day_start)) ++day_pos;
    else ++day[r.decision];
    add_to_trend(r);
  }

  void recount(double new_week_start, double new_day_start, const Windows& new_days) {
    std::fill(std::begin(week), std::end(week), 0);
    std::fill(std::begin(day), std::end(day), 0);
    tally.assign(groups.size(), GroupTally{});
    week_start = new_week_start;
    day_start = new_day_start;
    days = new_days;
    trend.assign(days.size(), std::array<std::int64_t, 4>{0, 0, 0, 0});
    week_pos = lower(week_start);
    day_pos = lower(day_start);
    for (std::size_t i = week_pos; i < rows.size(); ++i) add_to_week(rows[i]);
    for (std::size_t i = day_pos; i < rows.size(); ++i) ++day[rows[i].decision];
    if (!days.empty()) {
      for (std::size_t i = lower(days.front().first); i < rows.size(); ++i) {
        if (rows[i].ts_kind != TS_NUMBER || rows[i].ts >= days.back().second) break;
        add_to_trend(rows[i]);
      }
    }
    aggregates = true;
  }

  // Brings the aggregates to the windows of a new snapshot.
  void advance(double new_week_start, double new_day_start, const Windows& new_days) {
    if (!aggregates || new_week_start < week_start || new_day_start < day_start || new_days != days) {
      recount(new_week_start, new_day_start, new_days);
      return;
    }
    while (week_pos < rows.size() && before_bound(rows[week_pos], new_week_start)) remove_from_week(rows[week_pos++]);
    while (day_pos < rows.size() && before_bound(rows[day_pos], new_day_start)) --day[rows[day_pos++].decision];
    week_start = new_week_start;
    day_start = new_day_start;
  }
};

Cache& cache_for(const std::filesystem::path& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<Cache>> caches;
  std::error_code ec;
  std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
  std::lock_guard g(mu);
  auto& slot = caches[key];
  if (!slot) slot = std::make_unique<Cache>();
  return *slot;
}

std::uint8_t decision_code(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return OTHER;
  std::string_view d(reinterpret_cast<const char*>(sqlite3_column_text(s, i)),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
  return d == "allow" ? ALLOW : d == "redact" ? REDACT : d == "block" ? BLOCK : OTHER;
}

// Reads the rows above the cache's highest id (all rows after a clear), keeping those the
// windows can reach. Gives the number of rows read, or nullopt on a database error.
std::optional<std::int64_t> read_new_rows(sqlite3* db, Cache& c, bool all) {
  Stmt st = prepare(db, all ? "SELECT id, ts, decision, app, host, tier FROM events ORDER BY id"
                            : "SELECT id, ts, decision, app, host, tier FROM events WHERE id > ?1 ORDER BY id");
  if (!st) return std::nullopt;
  sqlite3_stmt* s = st.get();
  if (!all && sqlite3_bind_int64(s, 1, c.max_id) != SQLITE_OK) return std::nullopt;
  std::int64_t n = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++n;
    std::int64_t id = sqlite3_column_int64(s, 0);
    if (id > c.max_id) c.max_id = id;
    int tt = sqlite3_column_type(s, 1);
    if (tt == SQLITE_NULL) continue;
    Row r{};
    r.id = id;
    if (tt == SQLITE_INTEGER || tt == SQLITE_FLOAT) {
      r.ts = sqlite3_column_double(s, 1);
      r.ts_kind = TS_NUMBER;
    } else {
      r.ts = INFINITY;
      r.ts_kind = TS_ABOVE_NUMBERS;
    }
    bool counted_all_time = !before_bound(r, 0.0);
    bool kept = !before_bound(r, c.cutoff);
    if (!counted_all_time && !kept) continue;
    r.decision = decision_code(s, 2);
    r.triple = c.intern(read_value(s, 3), read_value(s, 4), read_value(s, 5));
    if (counted_all_time) c.add_to_all_time(r);
    if (!kept) continue;
    if (all) c.rows.push_back(r);
    else c.place(r);
  }
  if (rc != SQLITE_DONE) return std::nullopt;
  if (all) std::sort(c.rows.begin(), c.rows.end(), row_less);
  return n;
}

std::optional<std::int64_t> row_count(sqlite3* db) {
  Stmt st = prepare(db, "SELECT count(*) FROM events");
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

// Brings the cache up to date inside one read transaction. False on a database error.
bool refresh(const EventStore& store, Cache& c, double lowest_bound) {
  auto db = open_events_db(store);
  if (!db) return false;
  sqlite3* h = db->get();
  if (sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
  // One read transaction: the count and the new rows come from the same state.
  struct EndRead {
    sqlite3* h;
    ~EndRead() { sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr); }
  } end_read{h};

  auto count = row_count(h);
  if (!count) return false;
  struct stat st {};
  std::error_code ec;
  std::string file = std::filesystem::absolute(store.path, ec).string();
  bool same_file = ::stat(file.c_str(), &st) == 0 && st.st_dev == c.dev && st.st_ino == c.ino;
  bool rebuild = !c.valid || !same_file || lowest_bound < c.cutoff || *count < c.count;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (rebuild) {
      c.clear();
      c.cutoff = lowest_bound;
      c.dev = st.st_dev;
      c.ino = st.st_ino;
    }
    auto added = read_new_rows(h, c, rebuild);
    if (!added) {
      c.clear();
      return false;
    }
    // Appends explain the new count exactly; anything else (rows deleted, or inserted
    // with a lower id) means the kept copy no longer matches the table.
    if (c.count + *added == *count) {
      c.count = *count;
      c.valid = true;
      return true;
    }
    rebuild = true;
  }
  c.clear();
  return false;
}

// Drops the rows no window can reach any more once they are a good share of the copy.
void compact(Cache& c, double lowest_bound) {
  std::size_t old = c.lower(lowest_bound);
  if (old < 4096 || old * 4 < c.rows.size()) return;
  c.rows.erase(c.rows.begin(), c.rows.begin() + static_cast<std::ptrdiff_t>(old));
  c.week_pos -= std::min(c.week_pos, old);
  c.day_pos -= std::min(c.day_pos, old);
  c.cutoff = lowest_bound;
}

DecisionTotals totals_of(const std::int64_t (&by)[4]) {
  DecisionTotals t;
  t.allowed = by[ALLOW];
  t.redacted = by[REDACT];
  t.blocked = by[BLOCK];
  t.total = t.allowed + t.redacted + t.blocked;
  return t;
}

// The busiest groups of `tally` as the grouped query orders them (events, then app and
// host ascending), the unreadable ones counted in `skipped` after taking their place.
void busiest(const Cache& c, const std::vector<GroupTally>& tally, std::size_t limit, std::vector<DestinationRow>& out,
             std::size_t& skipped) {
  std::vector<std::uint32_t> order;
  for (std::uint32_t i = 0; i < tally.size(); ++i) {
    if (tally[i].events > 0) order.push_back(i);
  }
  auto before = [&](std::uint32_t x, std::uint32_t y) {
    if (tally[x].events != tally[y].events) return tally[x].events > tally[y].events;
    int ca = compare(c.groups[x].app, c.groups[y].app);
    if (ca != 0) return ca < 0;
    return compare(c.groups[x].host, c.groups[y].host) < 0;
  };
  std::size_t n = std::min(order.size(), limit);
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n), order.end(), before);
  for (std::size_t i = 0; i < n; ++i) {
    const GroupTally& g = tally[order[i]];
    const Group& grp = c.groups[order[i]];
    const Value& tier = c.triples[g.max_triple].tier;
    // A greatest ts that is not a number cannot be read as last_seen.
    if (!grp.app.readable_text() || !grp.host.readable_text() || !tier.readable_text() ||
        g.max_kind != TS_NUMBER) {
      ++skipped;
      continue;
    }
    out.push_back(DestinationRow{grp.app.bytes, grp.host.bytes, tier.bytes, g.events, g.max_ts, g.by[BLOCK],
                                 g.by[REDACT]});
  }
}

void answer(const Cache& c, Activity& a) {
  a.week = totals_of(c.week);
  a.counts = totals_of(c.day);
  a.trend.clear();
  for (const auto& t : c.trend) a.trend.push_back(TrendPoint{t[ALLOW] + t[REDACT] + t[BLOCK], t[BLOCK]});
  busiest(c, c.tally, DESTINATION_LIMIT, a.destinations, a.skipped_rows);
}

// The oldest time a snapshot taken at `now` can reach, with its trend days.
double lowest_bound(double now, const Windows& days) {
  double lowest = now - WEEK;
  if (!days.empty()) lowest = std::min(lowest, days.front().first);
  return lowest;
}

}  // namespace

Activity read_activity_plain(const EventStore& store, double now) {
  Activity a;
  a.counts = decision_totals(store, std::nullopt, now);
  a.week = decision_totals(store, now - WEEK, now);
  a.trend = daily_trend(store, TREND_DAYS, now);
  a.recent = recent_events(store, std::nullopt, RECENT_LIMIT, &a.skipped_rows);
  a.destinations = app_summary(store, now - WEEK, static_cast<std::int64_t>(DESTINATION_LIMIT), &a.skipped_rows);
  return a;
}

Activity read_activity(const EventStore& store, double now) {
  Activity a;
  auto days = local_day_windows(now, TREND_DAYS);
  double lowest = lowest_bound(now, days);
  {
    Cache& c = cache_for(store.path);
    std::lock_guard g(c.mu);
    if (refresh(store, c, lowest)) {
      c.advance(now - WEEK, now - DAY, days);
      answer(c, a);
      compact(c, lowest);
    } else {
      // A table this copy cannot mirror (a column missing, say): the plain queries give
      // each member its own answer.
      a.counts = decision_totals(store, std::nullopt, now);
      a.week = decision_totals(store, now - WEEK, now);
      a.trend = daily_trend(store, TREND_DAYS, now);
      a.destinations = app_summary(store, now - WEEK, static_cast<std::int64_t>(DESTINATION_LIMIT), &a.skipped_rows);
    }
  }
  a.recent = recent_events(store, std::nullopt, RECENT_LIMIT, &a.skipped_rows);
  return a;
}

}  // namespace kv::events

namespace kv::events {

std::vector<DestinationRow> read_all_time_destinations(const EventStore& store, std::int64_t limit, double now,
                                                      std::size_t* skipped) {
  std::vector<DestinationRow> out;
  if (limit < 1) return out;
  std::size_t left_out = 0;
  double lowest = lowest_bound(now, local_day_windows(now, TREND_DAYS));
  {
    Cache& c = cache_for(store.path);
    std::lock_guard g(c.mu);
    if (refresh(store, c, lowest)) {
      busiest(c, c.all_time, static_cast<std::size_t>(limit), out, left_out);
      compact(c, lowest);
      if (skipped) *skipped += left_out;
      return out;
    }
  }
  return app_summary(store, std::nullopt, limit, skipped);
}

}  // namespace kv::events
