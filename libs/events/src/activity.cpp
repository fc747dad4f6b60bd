#include "kv/events/activity.h"

#include <sodium.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>
#include <optional>
#include <string_view>
#include <type_traits>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/events/local_days.h"
#include "kv/log.h"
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

// Memory for the kept copy: several MB at a million rows, written through once by a new
// process as it fills the copy. Taken from the system in 2 MiB-aligned blocks that the
// kernel is asked to back with huge pages, so that filling it costs a few page faults
// instead of one per 4 KiB (each costs tens of microseconds in a virtual machine).
// Smaller copies come from the heap as usual.
template <class T>
struct BulkAllocator {
  using value_type = T;
  static constexpr std::size_t BLOCK = std::size_t{2} << 20;

  BulkAllocator() = default;
  template <class U>
  BulkAllocator(const BulkAllocator<U>&) {}  // NOLINT(google-explicit-constructor): as allocators convert

  static std::size_t mapped_bytes(std::size_t n) { return (n * sizeof(T) + BLOCK - 1) / BLOCK * BLOCK; }

  T* allocate(std::size_t n) {
    if (n > (std::numeric_limits<std::size_t>::max() - 2 * BLOCK) / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < BLOCK) return std::allocator<T>().allocate(n);
    std::size_t len = mapped_bytes(n);
    void* raw = ::mmap(nullptr, len + BLOCK, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto start = reinterpret_cast<std::uintptr_t>(raw);
    std::uintptr_t aligned = (start + BLOCK - 1) / BLOCK * BLOCK;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (std::uintptr_t tail = start + len + BLOCK - (aligned + len); tail > 0) {
      ::munmap(reinterpret_cast<void*>(aligned + len), tail);
    }
    (void)::madvise(reinterpret_cast<void*>(aligned), len, MADV_HUGEPAGE);  // a hint: without it, small pages
    return reinterpret_cast<T*>(aligned);
  }

  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) < BLOCK) return std::allocator<T>().deallocate(p, n);
    ::munmap(p, mapped_bytes(n));
  }

  template <class U>
  bool operator==(const BulkAllocator<U>&) const {
    return true;
  }
};

// Whether the row lies before a "ts >= bound" window.
bool before_bound(const Row& r, double bound) { return r.ts_kind == TS_NUMBER && r.ts < bound; }

// A column value as grouping sees it: storage class and bytes.
struct Value {
  int type = SQLITE_NULL;
  std::string bytes;
  double number = 0;
  bool readable_text() const { return type == SQLITE_TEXT && kv::valid_utf8(bytes); }
};

// The bytes of a text or blob column. Taken as a blob: a text value is then not copied
// to add a terminating NUL, which would cost more than the rest of a row's reading.
// The column's type must be read before.
std::string_view column_bytes(sqlite3_stmt* s, int i) {
  const void* p = sqlite3_column_blob(s, i);
  auto n = static_cast<std::size_t>(sqlite3_column_bytes(s, i));
  return p ? std::string_view(static_cast<const char*>(p), n) : std::string_view();
}

Value read_value(sqlite3_stmt* s, int i, int type) {
  Value v;
  v.type = type;
  if (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT) {
    v.number = sqlite3_column_double(s, i);
    // Integer and real values that are equal group together in SQLite.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v.number);
    v.bytes = buf;
  } else if (v.type != SQLITE_NULL) {
    v.bytes = column_bytes(s, i);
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

// A column value as the interning shortcut keys it: storage class and content, a
// number by its value as a double (the form the groups compare numbers in).
void append_raw_key(std::string& k, sqlite3_stmt* s, int i, int t) {
  if (t == SQLITE_INTEGER || t == SQLITE_FLOAT) {
    k.push_back(static_cast<char>(SQLITE_FLOAT));
    double d = sqlite3_column_double(s, i);
    char b[sizeof d];
    std::memcpy(b, &d, sizeof d);
    k.append(b, sizeof d);
  } else if (t == SQLITE_NULL) {
    k.push_back(static_cast<char>(t));
  } else {
    k.push_back(static_cast<char>(t));
    std::string_view bytes = column_bytes(s, i);
    auto n = static_cast<std::uint32_t>(bytes.size());
    char b[sizeof n];
    std::memcpy(b, &n, sizeof n);
    k.append(b, sizeof n);
    k.append(bytes);
  }
}

struct Cache {
  std::mutex mu;
  // One read connection for the life of the process: a poll that finds nothing changed
  // costs a stat and a pragma, and one that finds new rows reads only those.
  Db db;
  dev_t db_dev = 0;
  ino_t db_ino = 0;
  off_t db_size = 0;
  timespec db_mtime{};
  bool have_version = false;
  std::int64_t data_version = 0;

  bool valid = false;
  dev_t dev = 0;  // the file the kept copy was read from
  ino_t ino = 0;
  // Rows with an id up to max_id the table holds unless some were deleted: those read,
  // or below all_time_from not yet read.
  std::int64_t count = 0;
  std::int64_t max_id = 0;  // highest id read
  // The rows below this id are not read yet: the first answer needs only the rows of its
  // windows, list_tools' all-time tallies need every row. The lowest value: all read.
  std::int64_t all_time_from = std::numeric_limits<std::int64_t>::min();
  // `count` holds appends read since the last exact count: a deletion among the older
  // rows is not ruled out yet.
  bool check_due = false;
  // Loaded from the saved summary and not answered from yet. Its count, like a poll's
  // appends, is taken after that first answer: counting a million rows first would
  // cost a new process several times what the rest of its first answer does.
  bool from_summary = false;
  // The oldest and newest rows as last read: a file put in the store's place, or a row
  // rewritten under an id already read, shows as a difference here.
  std::int64_t oldest_id = 0, newest_id = 0;
  std::string fingerprint;
  double cutoff = 0;        // rows with a numeric ts below it are not kept
  std::vector<Row, BulkAllocator<Row>> rows;  // sorted by row_less
  std::vector<Group> groups;
  std::unordered_map<std::string, std::uint32_t> group_index;
  std::vector<Triple> triples;
  std::unordered_map<std::string, std::uint32_t> triple_index;
  // (app, host, tier) as the columns hold them -> triple: skips building the values of a
  // row whose destination has been seen before.
  std::unordered_map<std::string, std::uint32_t> triple_by_raw;
  std::string raw_key;

  std::vector<EventRecord> recent;  // the newest events as last read
  std::size_t recent_skipped = 0;
  // Rows read since the summary was last saved; a rebuild always saves.
  std::int64_t unsaved = 0;
  bool save_due = false;
  bool queued = false;  // with the thread that settles caches after an answer
  EventStore store;     // as the last caller named it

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
    all_time_from = std::numeric_limits<std::int64_t>::min();
    check_due = false;
    from_summary = false;
    oldest_id = newest_id = 0;
    fingerprint.clear();
    rows.clear();
    rows.shrink_to_fit();
    groups.clear();
    group_index.clear();
    triples.clear();
    triple_index.clear();
    triple_by_raw.clear();
    tally.clear();
    all_time.clear();
    recent.clear();
    recent_skipped = 0;
    unsaved = 0;
  }

  void disconnect() {
    db.reset();
    have_version = false;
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

  // The triple of the row under `s` (columns app, host, tier at 3, 4, 5).
  std::uint32_t intern_row(sqlite3_stmt* s) {
    int types[3];
    raw_key.clear();
    for (int i = 3; i <= 5; ++i) {
      types[i - 3] = sqlite3_column_type(s, i);
      append_raw_key(raw_key, s, i, types[i - 3]);
    }
    auto it = triple_by_raw.find(raw_key);
    if (it != triple_by_raw.end()) return it->second;
    std::uint32_t t = intern(read_value(s, 3, types[0]), read_value(s, 4, types[1]), read_value(s, 5, types[2]));
    triple_by_raw.emplace(raw_key, t);
    return t;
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

  // Adds one new row and counts it in the windows it falls in. merge_new_rows() puts
  // the copy back in time order once the pass is over: inserted in its place one at a
  // time, each row would move all the rows after it, and many new rows out of time
  // order would cost the square of the copy.
  void place(const Row& r) {
    rows.push_back(r);
    if (!aggregates) return;
    // A row before a window lands ahead of the window's first row.
    if (before_bound(r, week_start)) ++week_pos;
    else add_to_week(r);
    if (before_bound(r, day_start)) ++day_pos;
    else ++day[r.decision];
    add_to_trend(r);
  }

  // Puts the rows added from `first_new` on among the ones before them.
  void merge_new_rows(std::size_t first_new) {
    const auto mid = rows.begin() + static_cast<std::ptrdiff_t>(first_new);
    if (std::is_sorted(first_new == 0 ? mid : mid - 1, rows.end(), row_less)) return;
    std::sort(mid, rows.end(), row_less);
    std::inplace_merge(rows.begin(), mid, rows.end(), row_less);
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
  // Never destroyed: the thread that settles a cache after an answer may still be at
  // work while the process exits.
  static auto* mu = new std::mutex;
  static auto* caches = new std::map<std::string, std::unique_ptr<Cache>>;
  std::error_code ec;
  std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
  std::lock_guard g(*mu);
  auto& slot = (*caches)[key];
  if (!slot) slot = std::make_unique<Cache>();
  return *slot;
}

std::uint8_t decision_code(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return OTHER;
  std::string_view d = column_bytes(s, i);
  return d == "allow" ? ALLOW : d == "redact" ? REDACT : d == "block" ? BLOCK : OTHER;
}

std::optional<std::int64_t> one_int(sqlite3* db, const char* sql) {
  Stmt st = prepare(db, sql);
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  return sqlite3_column_int64(st.get(), 0);
}

struct Read {
  std::int64_t rows = 0;
  // Each id one above the one before, the first one above the highest id read before:
  // appends as the sidecar makes them, with nothing deleted among them.
  bool contiguous = true;
};

// The rows read in one pass. `all`: the copy was cleared and this pass fills it from
// `from`, `expected` rows or about; otherwise the rows above the highest id read are
// placed. `older`: the rows below the copy's first id, for the all-time tallies only.
// nullopt on a database error.
enum class Pass { All, New, Older };
std::optional<Read> read_rows(sqlite3* db, Cache& c, Pass pass, std::int64_t from, std::int64_t expected) {
  Stmt st = prepare(db, pass == Pass::Older
                            ? "SELECT id, ts, decision, app, host, tier FROM events WHERE id < ?1 ORDER BY id"
                        : pass == Pass::All
                            ? "SELECT id, ts, decision, app, host, tier FROM events WHERE id >= ?1 ORDER BY id"
                            : "SELECT id, ts, decision, app, host, tier FROM events WHERE id > ?1 ORDER BY id");
  if (!st) return std::nullopt;
  sqlite3_stmt* s = st.get();
  if (sqlite3_bind_int64(s, 1, pass == Pass::New ? c.max_id : from) != SQLITE_OK) return std::nullopt;
  bool all = pass == Pass::All;
  // Growing the copy row by row costs more than the reading itself at a million rows.
  if (all) c.rows.reserve(static_cast<std::size_t>(std::max<std::int64_t>(expected, 0)));
  Read got;
  const std::size_t first_new = c.rows.size();
  std::int64_t n = 0;
  std::int64_t last = c.max_id;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    ++n;
    std::int64_t id = sqlite3_column_int64(s, 0);
    if (pass == Pass::New) {
      got.contiguous = got.contiguous && id == last + 1;
      last = id;
    }
    if (pass != Pass::Older && id > c.max_id) c.max_id = id;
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
    // A row below the copy that a window reaches: the rows were not in time order when
    // the copy was read, or one was put in below them since. Read again.
    if (pass == Pass::Older && kept) return std::nullopt;
    if (!counted_all_time && !kept) continue;
    r.decision = decision_code(s, 2);
    r.triple = c.intern_row(s);
    if (counted_all_time) c.add_to_all_time(r);
    if (!kept || pass == Pass::Older) continue;
    if (all) c.rows.push_back(r);
    else c.place(r);
  }
  // In time order again before anything else reads the copy, a failed pass included.
  if (pass == Pass::New) c.merge_new_rows(first_new);
  if (rc != SQLITE_DONE) return std::nullopt;
  // Rows arrive in id order, which the sidecar's appends keep in time order too: then
  // the copy is already sorted.
  if (all && !std::is_sorted(c.rows.begin(), c.rows.end(), row_less)) {
    std::sort(c.rows.begin(), c.rows.end(), row_less);
  }
  if (pass != Pass::Older) c.unsaved += n;
  got.rows = n;
  return got;
}

// The row `id` as grouping and the windows see it; empty when there is none.
std::optional<std::string> row_key(sqlite3* db, std::int64_t id) {
  Stmt st = prepare(db, "SELECT id, ts, decision, app, host, tier FROM events WHERE id = ?1");
  if (!st || sqlite3_bind_int64(st.get(), 1, id) != SQLITE_OK) return std::nullopt;
  int rc = sqlite3_step(st.get());
  std::string k;
  if (rc == SQLITE_DONE) return k;
  if (rc != SQLITE_ROW) return std::nullopt;
  for (int i = 0; i < 6; ++i) append_raw_key(k, st.get(), i, sqlite3_column_type(st.get(), i));
  return k;
}

std::optional<std::string> fingerprint_of(sqlite3* db, std::int64_t oldest, std::int64_t newest) {
  auto a = row_key(db, oldest);
  auto b = row_key(db, newest);
  if (!a || !b) return std::nullopt;
  return *a + '\n' + *b;
}

std::optional<std::int64_t> data_version(sqlite3* db) { return one_int(db, "PRAGMA data_version"); }

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
};

std::optional<FileId> file_id(const std::string& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool load_summary(const EventStore& store, Cache& c);

// Opens the long-lived connection and notes which file it reads.
bool connect(const EventStore& store, Cache& c, const std::string& file) {
  auto db = open_events_db(store);
  if (!db) return false;
  auto id = file_id(file);
  if (!id) {
    detail::report_read_failure("could not look at events.db: " + std::string(std::strerror(errno)));
    return false;
  }
  c.db = std::move(*db);
  c.db_dev = id->dev;
  c.db_ino = id->ino;
  c.db_size = id->size;
  c.db_mtime = id->mtime;
  c.have_version = false;
  // A kept copy of another file is of no use; a summary saved by an earlier process may
  // spare reading every row.
  if (c.valid && (c.dev != c.db_dev || c.ino != c.db_ino)) c.clear();
  if (!c.valid) load_summary(store, c);
  return true;
}

// One read transaction on the cache's connection: what is read in it comes from one
// state of the file.
struct ReadTxn {
  sqlite3* h;
  bool ok;
  explicit ReadTxn(sqlite3* db) : h(db), ok(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {}
  ~ReadTxn() {
    if (ok) sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr);
  }
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;
};

// Reads the copy afresh: every row from the lowest id among the rows the windows reach
// (so the copy holds all of them whatever their order; in time order that is the last
// week or so). The rows below are left for settle().
bool build(sqlite3* h, Cache& c, double lowest_bound) {
  c.clear();
  c.cutoff = lowest_bound;
  c.dev = c.db_dev;
  c.ino = c.db_ino;
  Stmt st = prepare(h, "SELECT count(*), min(id) FROM events WHERE ts >= ?1");
  if (!st || sqlite3_bind_double(st.get(), 1, lowest_bound) != SQLITE_OK || sqlite3_step(st.get()) != SQLITE_ROW) {
    return false;
  }
  std::int64_t kept = sqlite3_column_int64(st.get(), 0);
  std::int64_t from = sqlite3_column_int64(st.get(), 1);
  if (kept == 0) {
    auto top = one_int(h, "SELECT coalesce(max(id), 0) FROM events");
    if (!top || *top == std::numeric_limits<std::int64_t>::max()) return false;
    from = *top + 1;
  }
  c.max_id = from - 1;
  auto got = read_rows(h, c, Pass::All, from, kept);
  if (!got) return false;
  c.count = got->rows;
  c.all_time_from = from;
  c.save_due = true;
  return true;
}

// Completes the cache and proves it exact: reads the rows below the copy into the
// all-time tallies, then counts the table. Ids are never reused (AUTOINCREMENT) and a
// new row always gets a higher one, so the rows up to the highest id read must be as
// many as were read, or some were deleted. False: the copy must be read again (or a
// database error).
bool settle(sqlite3* h, Cache& c) {
  std::int64_t older = 0;
  if (c.all_time_from != std::numeric_limits<std::int64_t>::min()) {
    auto got = read_rows(h, c, Pass::Older, c.all_time_from, 0);
    if (!got) return false;
    older = got->rows;
  }
  auto total = one_int(h, "SELECT count(*) FROM events");
  Stmt st = prepare(h, "SELECT count(*) FROM events WHERE id > ?1");
  if (!total || !st || sqlite3_bind_int64(st.get(), 1, c.max_id) != SQLITE_OK ||
      sqlite3_step(st.get()) != SQLITE_ROW) {
    return false;
  }
  if (*total - sqlite3_column_int64(st.get(), 0) != c.count + older) return false;
  c.count += older;
  c.all_time_from = std::numeric_limits<std::int64_t>::min();
  c.check_due = false;
  return true;
}

bool settled(const Cache& c) { return !c.check_due && c.all_time_from == std::numeric_limits<std::int64_t>::min(); }

// Brings the cache up to date. False on a database error. The exact count of a table
// that only grew by appends is left to settle() after the answer (it reads the whole
// ts index, which a commit by another process has pushed out of the page cache): such
// a poll reads only the new rows, and a deletion shows by the next poll at the latest.
// No new rows where something was committed, a gap among the new ids, or a count still
// due from the poll before: counted before answering. A summary saved by an earlier
// process is counted after its first answer too (a deletion made while no process ran
// shows by the next call), and finding no new rows there tells of no commit.
bool refresh(const EventStore& store, Cache& c, double lowest_bound) {
  std::error_code ec;
  std::string file = std::filesystem::absolute(store.path, ec).lexically_normal().string();
  if (c.db) {
    auto id = file_id(file);
    if (!id || id->dev != c.db_dev || id->ino != c.db_ino) {
      // Another file in the store's place (or none): its rows are not these.
      c.disconnect();
      c.clear();
    } else if (id->size != c.db_size || !same_time(id->mtime, c.db_mtime)) {
      // The main file was written: a checkpoint, or a copy over it that the WAL does
      // not tell of. A fresh connection reads it afresh; the checks below decide
      // whether the kept copy still holds.
      c.disconnect();
    }
  }
  if (!c.db && !connect(store, c, file)) return false;
  sqlite3* h = c.db.get();
  bool rebuild = !c.valid || lowest_bound < c.cutoff;
  if (!rebuild && c.have_version && !c.check_due) {
    // Nothing committed since the last read: nothing to read.
    auto v = data_version(h);
    if (!v) {
      c.disconnect();
      return false;
    }
    if (*v == c.data_version) return true;
  }

  bool ok = false;
  {
    ReadTxn txn(h);
    auto version = txn.ok ? data_version(h) : std::nullopt;
    if (version && !rebuild) {
      auto seen = fingerprint_of(h, c.oldest_id, c.newest_id);
      rebuild = !seen || *seen != c.fingerprint;
    }
    for (int attempt = 0; version && attempt < 2 && !ok; ++attempt) {
      if (rebuild) {
        if (!build(h, c, lowest_bound)) continue;
      } else {
        bool first = c.from_summary;
        bool due = c.check_due && !first;
        auto got = read_rows(h, c, Pass::New, 0, 0);
        rebuild = true;  // whatever fails below
        if (!got) continue;
        c.count += got->rows;
        if (due || (got->rows == 0 && !first) || !got->contiguous) {
          if (!settle(h, c)) continue;
        } else {
          c.check_due = true;
        }
      }
      auto oldest = one_int(h, "SELECT coalesce(min(id), 0) FROM events");
      auto newest = one_int(h, "SELECT coalesce(max(id), 0) FROM events");
      auto print = oldest && newest ? fingerprint_of(h, *oldest, *newest) : std::nullopt;
      std::vector<EventRecord> recent;
      std::size_t skipped = 0;
      if (!print || !detail::read_recent(h, std::nullopt, RECENT_LIMIT, recent, &skipped)) break;
      c.oldest_id = *oldest;
      c.newest_id = *newest;
      c.fingerprint = std::move(*print);
      c.recent = std::move(recent);
      c.recent_skipped = skipped;
      c.data_version = *version;
      c.have_version = true;
      c.valid = true;
      c.from_summary = false;
      ok = true;
    }
  }
  if (!ok) {
    c.clear();
    c.disconnect();
  }
  return ok;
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

// The summary saved between processes: the kept copy, the groups and the all-time
// tallies, with what identifies the database they were read from. A summary that does
// not check out in every part is refused and the cache built from the rows.
constexpr char MAGIC[8] = {'K', 'V', 'A', 'C', 'T', 'V', '0', '1'};
constexpr std::size_t HASH_BYTES = crypto_generichash_BYTES;
constexpr std::size_t ROW_BYTES = 8 + 8 + 4 + 1 + 1;
// Room for the destinations' names and tallies, beside the rows.
constexpr std::size_t SUMMARY_FIXED_BYTES = std::size_t{4} << 20;
constexpr std::size_t SUMMARY_MAX_BYTES = std::size_t{1} << 30;

// How many rows the table can hold at most: its id range (an index lookup at each end).
// Each bound in a query of its own: SQLite looks up a lone min() or max() in the index,
// but scans the whole table for the two together.
std::optional<std::uint64_t> ids_span(sqlite3* db) {
  Stmt st = prepare(db, "SELECT (SELECT min(id) FROM events), (SELECT max(id) FROM events)");
  if (!st || sqlite3_step(st.get()) != SQLITE_ROW) return std::nullopt;
  if (sqlite3_column_type(st.get(), 0) == SQLITE_NULL) return 0;
  auto lo = static_cast<__int128>(sqlite3_column_int64(st.get(), 0));
  auto hi = static_cast<__int128>(sqlite3_column_int64(st.get(), 1));
  return static_cast<std::uint64_t>(std::min<__int128>(hi - lo + 1, SUMMARY_MAX_BYTES));
}

// The largest summary rows that many can make: a few MB at a million rows.
std::size_t summary_limit(std::uint64_t rows) {
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(SUMMARY_MAX_BYTES, SUMMARY_FIXED_BYTES + rows * ROW_BYTES));
}

struct Writer {
  std::string b;
  template <class T>
  void put(T v) {
    static_assert(std::is_trivially_copyable_v<T>);
    char raw[sizeof v];
    std::memcpy(raw, &v, sizeof v);
    b.append(raw, sizeof v);
  }
  void text(const std::string& t) {
    put(static_cast<std::uint32_t>(t.size()));
    b += t;
  }
  void value(const Value& v) {
    put(static_cast<std::uint8_t>(v.type));
    put(v.number);
    text(v.bytes);
  }
  void tally(const GroupTally& g) {
    put(g.events);
    for (auto n : g.by) put(n);
    put(static_cast<std::uint8_t>(g.has_max));
    put(g.max_kind);
    put(g.max_ts);
    put(g.max_id);
    put(g.max_triple);
  }
};

void sodium_ready() {
  static const int ready = sodium_init();
  (void)ready;
}

// The summary's body read in parts and hashed as it goes (DataFile says why in parts):
// what it yields is checked field by field as it is read, and the whole against the
// hash that follows the body at the end (finish()).
struct Reader {
  config::DataFile& file;
  std::uint64_t body_left;  // bytes of the body not read from the file yet
  crypto_generichash_state hash{};
  std::string buf = std::string(std::size_t{64} << 10, '\0');
  std::size_t pos = 0, end = 0;  // the bytes of buf not taken yet
  bool ok = true;

  Reader(config::DataFile& f, std::uint64_t body) : file(f), body_left(body) {
    sodium_ready();
    crypto_generichash_init(&hash, nullptr, 0, HASH_BYTES);
  }

  std::uint64_t remaining() const { return end - pos + body_left; }

  // At least `n` (at most the buffer's size) bytes of the body in the buffer.
  bool fill(std::size_t n) {
    if (end - pos >= n) return true;
    std::memmove(buf.data(), buf.data() + pos, end - pos);
    end -= pos;
    pos = 0;
    while (end < n && body_left > 0) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - end, body_left));
      auto got = file.read(buf.data() + end, want);
      if (!got || *got == 0) break;  // shorter than when it was opened
      crypto_generichash_update(&hash, reinterpret_cast<const unsigned char*>(buf.data() + end), *got);
      end += *got;
      body_left -= *got;
    }
    ok = ok && end >= n;
    return ok;
  }

  template <class T>
  T get() {
    T v{};
    if (!ok || !fill(sizeof v)) return v;
    std::memcpy(&v, buf.data() + pos, sizeof v);
    pos += sizeof v;
    return v;
  }

  std::string text() {
    auto n = get<std::uint32_t>();
    std::string t;
    if (!ok || n > remaining()) {
      ok = false;
      return t;
    }
    t.reserve(n);
    while (t.size() < n && fill(1)) {
      std::size_t take = std::min<std::size_t>(n - t.size(), end - pos);
      t.append(buf.data() + pos, take);
      pos += take;
    }
    return t;
  }

  // Whether the body was all taken, the file ends right after the hash that follows it,
  // and that hash is the body's.
  bool finish() {
    if (!ok || remaining() != 0) return false;
    unsigned char want[HASH_BYTES];
    crypto_generichash_final(&hash, want, sizeof want);
    char saved[HASH_BYTES + 1];
    std::size_t have = 0;
    for (;;) {
      auto got = file.read(saved + have, sizeof saved - have);
      if (!got) return false;
      if (*got == 0) break;
      have += *got;
      if (have == sizeof saved) return false;  // longer than when it was opened
    }
    return have == HASH_BYTES && std::memcmp(saved, want, HASH_BYTES) == 0;
  }

  Value value() {
    Value v;
    v.type = get<std::uint8_t>();
    v.number = get<double>();
    v.bytes = text();
    ok = ok && (v.type == SQLITE_INTEGER || v.type == SQLITE_FLOAT || v.type == SQLITE_TEXT ||
                v.type == SQLITE_BLOB || v.type == SQLITE_NULL);
    return v;
  }
  GroupTally tally(std::size_t triples) {
    GroupTally g;
    g.events = get<std::int64_t>();
    for (auto& n : g.by) n = get<std::int64_t>();
    auto has = get<std::uint8_t>();
    g.has_max = has == 1;
    g.max_kind = get<std::uint8_t>();
    g.max_ts = get<double>();
    g.max_id = get<std::int64_t>();
    g.max_triple = get<std::uint32_t>();
    ok = ok && has <= 1 && g.max_kind <= TS_ABOVE_NUMBERS && g.events >= 0 &&
         (g.has_max ? g.max_triple < triples : g.events == 0);
    for (auto n : g.by) ok = ok && n >= 0;
    return g;
  }
};

std::string hash_of(std::string_view bytes) {
  sodium_ready();
  unsigned char h[HASH_BYTES];
  crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr, 0);
  return std::string(reinterpret_cast<const char*>(h), sizeof h);
}

std::string serialize(const Cache& c) {
  Writer w;
  w.b.reserve(256 + c.rows.size() * 22);
  w.b.append(MAGIC, sizeof MAGIC);
  w.put(static_cast<std::uint64_t>(c.dev));
  w.put(static_cast<std::uint64_t>(c.ino));
  w.put(c.count);
  w.put(c.max_id);
  w.put(c.oldest_id);
  w.put(c.newest_id);
  w.text(c.fingerprint);
  w.put(c.cutoff);
  w.put(static_cast<std::uint32_t>(c.groups.size()));
  for (const auto& g : c.groups) {
    w.value(g.app);
    w.value(g.host);
  }
  w.put(static_cast<std::uint32_t>(c.triples.size()));
  for (const auto& t : c.triples) {
    w.put(t.group);
    w.value(t.tier);
  }
  w.put(static_cast<std::uint32_t>(c.all_time.size()));
  for (const auto& g : c.all_time) w.tally(g);
  w.put(static_cast<std::uint64_t>(c.rows.size()));
  for (const auto& r : c.rows) {
    w.put(r.ts);
    w.put(r.id);
    w.put(r.triple);
    w.put(r.decision);
    w.put(r.ts_kind);
  }
  w.b += hash_of(w.b);
  return std::move(w.b);
}

// Fills `c` from the saved summary when it belongs to the file `c` is connected to and
// holds together; false (and `c` left empty) otherwise.
bool load_summary(const EventStore& store, Cache& c) {
  if (store.aggregates_path.empty()) return false;
  auto refuse = [&](const char* why) {
    log::info("quessel_shell_lib::events", "activity summary not used; reading events.db instead",
              {log::str("reason", why)});
    c.clear();
    return false;
  };
  // No bigger than the rows the table can hold need: a larger file is not read at all.
  auto span = ids_span(c.db.get());
  if (!span) return false;
  std::size_t limit = summary_limit(*span);
  // Its size is checked below, for a reason of its own in the log; the reads stop at it.
  auto opened = config::DataFile::open(store.aggregates_path, std::numeric_limits<std::size_t>::max());
  if (!opened || !*opened) return false;
  config::DataFile& file = **opened;
  if (file.size() > limit) return refuse("larger than the rows of events.db can need");
  if (file.size() < sizeof MAGIC + HASH_BYTES) return refuse("not a summary of this format");
  Reader r(file, file.size() - HASH_BYTES);
  if (r.get<std::array<char, sizeof MAGIC>>() != std::to_array(MAGIC)) return refuse("not a summary of this format");
  auto dev = r.get<std::uint64_t>();
  auto ino = r.get<std::uint64_t>();
  if (!r.ok || dev != static_cast<std::uint64_t>(c.db_dev) || ino != static_cast<std::uint64_t>(c.db_ino)) {
    return refuse("made from another events.db");
  }
  c.clear();
  c.dev = c.db_dev;
  c.ino = c.db_ino;
  c.count = r.get<std::int64_t>();
  c.max_id = r.get<std::int64_t>();
  c.oldest_id = r.get<std::int64_t>();
  c.newest_id = r.get<std::int64_t>();
  c.fingerprint = r.text();
  c.cutoff = r.get<double>();
  auto n_groups = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; r.ok && i < n_groups; ++i) {
    Value app = r.value();
    Value host = r.value();
    c.groups.push_back(Group{std::move(app), std::move(host)});
  }
  auto n_triples = r.get<std::uint32_t>();
  for (std::uint32_t i = 0; r.ok && i < n_triples; ++i) {
    auto group = r.get<std::uint32_t>();
    Value tier = r.value();
    r.ok = r.ok && group < c.groups.size();
    c.triples.push_back(Triple{group, std::move(tier)});
  }
  auto n_tallies = r.get<std::uint32_t>();
  r.ok = r.ok && n_tallies <= c.groups.size();
  for (std::uint32_t i = 0; r.ok && i < n_tallies; ++i) {
    c.all_time.push_back(r.tally(c.triples.size()));
    r.ok = r.ok && (!c.all_time.back().has_max || c.triples[c.all_time.back().max_triple].group == i);
  }
  auto n_rows = r.get<std::uint64_t>();
  r.ok = r.ok && n_rows <= r.remaining() / ROW_BYTES && c.count >= 0 && n_rows <= static_cast<std::uint64_t>(c.count) &&
         std::isfinite(c.cutoff);
  if (r.ok) c.rows.reserve(n_rows);
  for (std::uint64_t i = 0; r.ok && i < n_rows; ++i) {
    Row row{};
    row.ts = r.get<double>();
    row.id = r.get<std::int64_t>();
    row.triple = r.get<std::uint32_t>();
    row.decision = r.get<std::uint8_t>();
    row.ts_kind = r.get<std::uint8_t>();
    r.ok = r.ok && row.triple < c.triples.size() && row.decision <= BLOCK && row.id <= c.max_id &&
           (row.ts_kind == TS_NUMBER ? std::isfinite(row.ts) && row.ts >= c.cutoff
                                     : row.ts_kind == TS_ABOVE_NUMBERS && row.ts == INFINITY) &&
           (c.rows.empty() || row_less(c.rows.back(), row));
    c.rows.push_back(row);
  }
  if (!r.finish()) return refuse("damaged");
  for (std::uint32_t i = 0; i < c.groups.size(); ++i) {
    std::string ak = key_of(c.groups[i].app);
    if (!c.group_index.try_emplace(std::to_string(ak.size()) + ':' + ak + key_of(c.groups[i].host), i).second) {
      return refuse("damaged");
    }
  }
  for (std::uint32_t i = 0; i < c.triples.size(); ++i) {
    std::string tk = std::to_string(c.triples[i].group);
    tk.push_back('\0');
    tk += key_of(c.triples[i].tier);
    if (!c.triple_index.try_emplace(tk, i).second) return refuse("damaged");
  }
  c.all_time.resize(c.groups.size());
  c.valid = true;
  c.unsaved = 0;
  // Saved at some earlier time: rows may have been deleted since.
  c.check_due = true;
  c.from_summary = true;
  return true;
}

// Saves the summary when a rebuild made it or enough rows arrived since the last save;
// the bytes are taken under the cache's lock and written after it is released.
std::string summary_to_save(const EventStore& store, Cache& c) {
  if (store.aggregates_path.empty() || !c.valid || !settled(c)) return {};
  std::int64_t enough = std::max<std::int64_t>(20000, static_cast<std::int64_t>(c.rows.size() / 4));
  if (!c.save_due && c.unsaved < enough) return {};
  c.save_due = false;
  c.unsaved = 0;
  return serialize(c);
}

void save_summary(const EventStore& store, const std::string& bytes) {
  if (bytes.empty()) return;
  auto saved = config::atomic_write(store.aggregates_path, bytes, 0600);
  if (!saved) {
    log::warn("quessel_shell_lib::events", "could not save the activity summary",
              {log::display("path", store.aggregates_path.string()), log::display("error", saved.error())});
  }
}

// Settles the cache (settle()), reading it again when the count finds rows deleted.
// False: a database error, the cache left empty.
bool settle_now(Cache& c) {
  if (c.valid && settled(c)) return true;
  for (int attempt = 0; c.valid && c.db && attempt < 2; ++attempt) {
    {
      ReadTxn txn(c.db.get());
      if (txn.ok && settle(c.db.get(), c)) return true;
    }
    double lowest = c.cutoff;
    c.clear();
    if (!refresh(c.store, c, lowest)) return false;
  }
  c.clear();
  return false;
}

// One thread, started when there is work and ending when there is none, settles the
// caches after their answers and saves their summaries, so the next poll finds them
// exact and complete.
struct Settler {
  std::mutex mu;
  std::deque<Cache*> queue;
  bool running = false;
};

Settler& settler() {
  static auto* s = new Settler;  // outlives the exit, as the caches do
  return *s;
}

void run_settler() {
  Settler& s = settler();
  for (;;) {
    Cache* c = nullptr;
    {
      std::lock_guard l(s.mu);
      if (s.queue.empty()) {
        s.running = false;
        return;
      }
      c = s.queue.front();
      s.queue.pop_front();
    }
    // Saved under the lock, so that a call that finds the cache settled finds the
    // summary written too (polls come seconds apart).
    std::lock_guard g(c->mu);
    c->queued = false;
    if (settle_now(*c)) save_summary(c->store, summary_to_save(c->store, *c));
  }
}

// After an answer (the cache's lock held): the summary to save now, or none when the
// cache is left to the settling thread, which saves it when done.
std::string after_answer(Cache& c) {
  if (settled(c)) return summary_to_save(c.store, c);
  if (c.queued) return {};
  Settler& s = settler();
  std::lock_guard l(s.mu);
  s.queue.push_back(&c);
  c.queued = true;
  if (!s.running) {
    try {
      std::thread(run_settler).detach();
      s.running = true;
    } catch (const std::system_error&) {
      // No thread to be had: the next call settles before answering.
      s.queue.pop_back();
      c.queued = false;
    }
  }
  return {};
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
  std::string to_save;
  {
    Cache& c = cache_for(store.path);
    std::lock_guard g(c.mu);
    c.store = store;
    if (refresh(store, c, lowest)) {
      c.advance(now - WEEK, now - DAY, days);
      answer(c, a);
      a.recent = c.recent;
      a.skipped_rows += c.recent_skipped;
      compact(c, lowest);
      to_save = after_answer(c);
    } else {
      // A table this copy cannot mirror (a column missing, say): the plain queries give
      // each member its own answer.
      a = read_activity_plain(store, now);
    }
  }
  save_summary(store, to_save);
  return a;
}

void prepare_activity(const EventStore& store, double now) {
  double lowest = lowest_bound(now, local_day_windows(now, TREND_DAYS));
  std::string to_save;
  {
    Cache& c = cache_for(store.path);
    std::lock_guard g(c.mu);
    c.store = store;
    if (refresh(store, c, lowest)) to_save = after_answer(c);
  }
  save_summary(store, to_save);
}

}  // namespace kv::events

namespace kv::events {

std::vector<DestinationRow> read_all_time_destinations(const EventStore& store, std::int64_t limit, double now,
                                                      std::size_t* skipped) {
  std::vector<DestinationRow> out;
  if (limit < 1) return out;
  std::size_t left_out = 0;
  double lowest = lowest_bound(now, local_day_windows(now, TREND_DAYS));
  std::string to_save;
  bool done = false;
  {
    Cache& c = cache_for(store.path);
    std::lock_guard g(c.mu);
    c.store = store;
    // The all-time tallies need every row: read now what is left.
    if (refresh(store, c, lowest) && settle_now(c)) {
      busiest(c, c.all_time, static_cast<std::size_t>(limit), out, left_out);
      compact(c, lowest);
      to_save = summary_to_save(store, c);
      done = true;
    }
  }
  save_summary(store, to_save);
  if (done) {
    if (skipped) *skipped += left_out;
    return out;
  }
  return app_summary(store, std::nullopt, limit, skipped);
}

}  // namespace kv::events
