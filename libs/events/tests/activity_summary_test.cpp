// The activity cache as the agent runs it: rows appended in time order as the sidecar
// writes them, deletions anywhere, a store replaced by another file, and new processes
// that start from the summary an earlier one saved. Every answer must equal the plain
// queries'. A "new process" is the same database reached through another folder link:
// the cache is kept per path, so it starts empty there, as in a process of its own.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <random>

#include "kv/events/activity.h"
#include "kv/events/local_days.h"
#include "kv/testing/captured_log.h"
#include "test_db.h"

namespace kv::events {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string bytes_of(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << b;
}

std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Rows from `from` to `to` in time order, as the sidecar appends them, with the window
// edges and local midnights of `now` among them, and a share of odd values the schema
// still lets through.
std::string time_ordered_rows(std::mt19937_64& rng, double from, double to, double now, int n) {
  std::vector<double> times;
  std::uniform_real_distribution<double> spread(from, to);
  for (int i = 0; i < n; ++i) times.push_back(spread(rng));
  for (double edge : {now - 86400, now - 604800}) times.push_back(edge);
  for (auto [s, e] : local_day_windows(now, 8)) times.insert(times.end(), {s, e, s - 0.001});
  std::erase_if(times, [&](double t) { return t < from || t > to; });
  std::sort(times.begin(), times.end());
  const char* decisions[] = {"'allow'", "'allow'", "'redact'", "'block'", "'hold'", "'Block'", "x'626c6f636b'"};
  const char* apps[] = {"'ChatGPT'", "'Claude'", "'Gemini'", "''", "'Cl\xc3\xa4ude'", "1", "'Poe'"};
  const char* hosts[] = {"'chatgpt.com'", "'claude.ai'", "'a.example'", "''"};
  const char* tiers[] = {"'web'", "'api'", "x'ff'"};
  std::string sql = "BEGIN;";
  for (double t : times) {
    std::string ts = rng() % 97 == 0 ? "'soon'" : num(t);
    sql += "INSERT INTO events (ts, decision, app, host, tier, preview, findings) VALUES (" + ts + ", " +
           decisions[rng() % 7] + ", " + apps[rng() % 7] + ", " + hosts[rng() % 4] + ", " +
           tiers[rng() % 10 == 0 ? 2 : rng() % 2] + ", 'p', '[\"f\"]');";
  }
  return sql + "COMMIT;";
}

struct Store {
  TempDir dir;
  fs::path file = dir.path / "data" / "events.db";
  fs::path summary = dir.path / "data" / "activity-cache.bin";
  int processes = 0;

  Store() { fs::create_directories(dir.path / "data"); }

  // The sidecar's table with `n` rows over the `days` before `now`.
  void fill(std::mt19937_64& rng, double now, double days, int n) {
    exec(file, ORIGINAL_SCHEMA);
    exec(file, time_ordered_rows(rng, now - days * 86400, now, now, n));
  }

  // The store as a process sees it; `fresh` starts a new process.
  EventStore view(bool fresh = false) {
    if (fresh) ++processes;
    fs::path link = dir.path / ("process" + std::to_string(processes));
    if (!fs::exists(link)) fs::create_directory_symlink(dir.path / "data", link);
    EventStore s{link / "events.db"};
    s.aggregates_path = link / "activity-cache.bin";
    return s;
  }
};

// Whether a summary was refused since the last call (and the log taken).
bool summary_refused() {
  bool refused = false;
  for (const auto& line : kv::testing::CapturedLog::get().take()) {
    refused = refused || line.find("activity summary not used") != std::string::npos;
  }
  return refused;
}

void expect_same_at(const EventStore& s, double now, const std::string& where) {
  expect_same(read_activity(s, now), read_activity_plain(s, now), where);
  std::size_t fast_skipped = 0, plain_skipped = 0;
  auto all_fast = read_all_time_destinations(s, 200, now, &fast_skipped);
  auto all_plain = app_summary(s, std::nullopt, 200, &plain_skipped);
  ASSERT_EQ(all_fast.size(), all_plain.size()) << where;
  for (std::size_t i = 0; i < all_fast.size(); ++i) {
    EXPECT_EQ(to_json(all_fast[i]).dump(), to_json(all_plain[i]).dump()) << where << " all-time #" << i;
  }
  EXPECT_EQ(fast_skipped, plain_skipped) << where;
}

struct ClockChange {
  const char* tz;
  double change;  // Unix time of a change of the clocks in that zone
};

void PrintTo(const ClockChange& c, std::ostream* os) { *os << c.tz; }

class TimeOrdered : public ::testing::TestWithParam<ClockChange> {};

TEST_P(TimeOrdered, AnswersFollowAppendsDeletionsAndNewProcesses) {
  ScopedTz tz(GetParam().tz);
  Store store;
  std::mt19937_64 rng(11);
  double now = GetParam().change + 2 * 86400;
  store.fill(rng, now, 30, 3000);
  EventStore s = store.view();
  for (int step = 0; step < 14; ++step) {
    std::string where = std::string(GetParam().tz) + " step " + std::to_string(step);
    double next = now + std::uniform_real_distribution<double>(60, 4 * 3600)(rng);
    exec(store.file, time_ordered_rows(rng, now, next, next, step % 3 == 0 ? 0 : 40));
    now = next;
    switch (step) {
      case 3: exec(store.file, "DELETE FROM events WHERE id % 7 = 3"); break;  // in the middle
      case 5: exec(store.file, "DELETE FROM events WHERE id = (SELECT max(id) FROM events)"); break;
      case 7: exec(store.file, "DELETE FROM events WHERE id = (SELECT min(id) FROM events)"); break;
      case 9: exec(store.file, "DELETE FROM events"); break;
      default: break;
    }
    // Every other step a new process, starting from what the last one saved.
    if (step % 2 == 1) s = store.view(true);
    expect_same_at(s, now, where);
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(
    ClockChanges, TimeOrdered,
    ::testing::Values(ClockChange{"Europe/Berlin", 1774746000.0}, ClockChange{"America/New_York", 1793512800.0},
                      ClockChange{"Australia/Lord_Howe", 1775314800.0}));

TEST(ActivitySummary, IsSavedPrivatelyAndSparesTheNextProcessTheRows) {
  Store store;
  std::mt19937_64 rng(3);
  double now = 1797379200.0;
  store.fill(rng, now, 10, 2000);
  expect_same_at(store.view(), now, "first process");
  struct stat st {};
  ASSERT_EQ(::stat(store.summary.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string saved = bytes_of(store.summary);
  // A few rows later a new process takes the summary as it is: nothing to save again.
  exec(store.file, time_ordered_rows(rng, now, now + 60, now + 60, 5));
  expect_same_at(store.view(true), now + 60, "next process");
  EXPECT_EQ(bytes_of(store.summary), saved);
}

// What a new process must refuse: the summary is rebuilt from the rows (and saved anew),
// never trusted.
TEST(ActivitySummary, DamagedForeignOrUnreadableSummariesAreRebuilt) {
  Store store;
  std::mt19937_64 rng(5);
  double now = 1797379200.0;
  store.fill(rng, now, 10, 1500);
  expect_same_at(store.view(), now, "first");
  std::string good = bytes_of(store.summary);

  Store other;
  other.fill(rng, now, 3, 300);
  expect_same_at(other.view(), now, "other store");
  std::string foreign = bytes_of(other.summary);

  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x01;
  std::string truncated = good.substr(0, good.size() - 40);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"one bit flipped", flipped}, {"cut short", truncated}, {"a byte past its end", good + '\0'},
      {"another store's", foreign}, {"empty", ""}, {"not a summary", "{\"rows\": 1}"}};
  for (const auto& [what, bytes] : cases) {
    write_bytes(store.summary, bytes);
    expect_same_at(store.view(true), now, what);
    EXPECT_EQ(bytes_of(store.summary), good) << what;
  }
  fs::remove(store.summary);
  fs::create_directory(store.summary);  // not a file at all
  expect_same_at(store.view(true), now, "a folder in its place");
}

// A file far larger than any summary of the store's rows could be (as a damaged or
// planted one might be) is refused by its size, never read into memory, and rebuilt.
TEST(ActivitySummary, OneLargerThanTheRowsCanNeedIsRefusedUnread) {
  Store store;
  std::mt19937_64 rng(21);
  double now = 1797379200.0;
  store.fill(rng, now, 10, 1500);
  expect_same_at(store.view(), now, "first");
  std::string good = bytes_of(store.summary);
  fs::resize_file(store.summary, std::uintmax_t{64} << 20);  // sparse: costs no disk
  kv::testing::CapturedLog::get().take();
  expect_same_at(store.view(true), now, "oversized");
  bool refused_by_size = false;
  for (const auto& line : kv::testing::CapturedLog::get().take()) {
    refused_by_size = refused_by_size || line.find("larger than the rows of events.db can need") != std::string::npos;
  }
  EXPECT_TRUE(refused_by_size);
  EXPECT_EQ(bytes_of(store.summary), good);
}

// The sidecar appends all day; a poll that finds only appends answers from them and
// leaves the exact count for after. A deletion among the older rows made between two
// calls must show by the call after at the latest, whatever happens in between.
TEST(ActivitySummary, ADeletionBetweenTwoCallsShowsByTheCallAfter) {
  struct Case {
    const char* what;
    int appends_before;  // rows appended after the deletion, before the first call
    int appends_after;   // rows appended between the two calls
  };
  const Case cases[] = {{"appends before the first call", 5, 0},
                        {"appends before both calls", 5, 3},
                        {"nothing else committed", 0, 0}};
  for (const Case& k : cases) {
    Store store;
    std::mt19937_64 rng(17);
    double now = 1797379200.0;
    store.fill(rng, now - 600, 10, 3000);
    EventStore s = store.view();
    expect_same_at(s, now, k.what);
    // In the middle of the week, not the oldest or newest row; rows every total counts.
    exec(store.file, "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE ts > " + num(now - 3 * 86400) +
                         " AND decision = 'allow' ORDER BY id LIMIT 20)");
    // One row per transaction, as the sidecar commits them.
    auto append = [&](int n) {
      for (int i = 0; i < n; ++i) {
        exec(store.file, "INSERT INTO events (ts, decision, app, host) VALUES (" + num(now - 300 + i) +
                             ", 'block', 'Claude', 'claude.ai')");
      }
    };
    append(k.appends_before);
    (void)read_activity(s, now);
    append(k.appends_after);
    expect_same_at(s, now, std::string(k.what) + ", the call after");
    if (HasFatalFailure()) return;
  }
}

// A summary is read in parts: one larger than a part, with a destination's name longer
// than one, is read whole and used as saved.
TEST(ActivitySummary, OneLargerThanItsReadingBufferIsUsed) {
  Store store;
  std::mt19937_64 rng(23);
  double now = 1797379200.0;
  store.fill(rng, now, 5, 8000);
  exec(store.file, "INSERT INTO events (ts, decision, app, host) VALUES (" + num(now - 60) + ", 'block', '" +
                       std::string(100000, 'n') + "', 'long.example')");
  expect_same_at(store.view(), now, "first process");
  std::string saved = bytes_of(store.summary);
  ASSERT_GT(saved.size(), std::size_t{150000});
  kv::testing::CapturedLog::get().take();
  expect_same_at(store.view(true), now, "next process");
  EXPECT_FALSE(summary_refused());
  EXPECT_EQ(bytes_of(store.summary), saved);
}

// A new process answers its first call from the saved summary before it counts the rows
// (a million of them take longer than the rest of the answer). Rows deleted while no
// process ran, among the older ones, must show by the call after that at the latest.
TEST(ActivitySummary, ADeletionWhileNoProcessRanShowsByTheNextCall) {
  struct Case {
    const char* what;
    int appends_before;  // rows appended after the deletion, before the new process's first call
    int appends_after;   // rows appended between its first and second calls
  };
  const Case cases[] = {{"nothing appended", 0, 0},
                        {"appends before the first call", 5, 0},
                        {"appends before both calls", 5, 3}};
  for (const Case& k : cases) {
    Store store;
    std::mt19937_64 rng(29);
    double now = 1797379200.0;
    store.fill(rng, now - 600, 10, 3000);
    expect_same_at(store.view(), now, k.what);
    ASSERT_TRUE(fs::exists(store.summary)) << k.what;
    // In the middle of the week, not the oldest or newest row; rows every total counts.
    exec(store.file, "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE ts > " + num(now - 3 * 86400) +
                         " AND decision = 'allow' ORDER BY id LIMIT 20)");
    auto append = [&](int n) {
      for (int i = 0; i < n; ++i) {
        exec(store.file, "INSERT INTO events (ts, decision, app, host) VALUES (" + num(now - 300 + i) +
                             ", 'block', 'Claude', 'claude.ai')");
      }
    };
    append(k.appends_before);
    EventStore s = store.view(true);
    kv::testing::CapturedLog::get().take();
    (void)read_activity(s, now);
    EXPECT_FALSE(summary_refused()) << k.what;
    append(k.appends_after);
    expect_same_at(s, now, std::string(k.what) + ", the call after");
    if (HasFatalFailure()) return;
  }
}

// A summary saved from the store as it was, then rows appended and deleted before the next
// process starts: it catches up with the appends and rebuilds after the deletions.
TEST(ActivitySummary, FromAnOlderStateOfTheStore) {
  Store store;
  std::mt19937_64 rng(9);
  double now = 1797379200.0;
  // Without constraints, so NULL and text times and NULL destinations reach the summary.
  exec(store.file,
       "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts, host, app, surface TEXT DEFAULT 'desktop',"
       " decision, threat TEXT DEFAULT '', tier, preview TEXT DEFAULT '', event_id TEXT DEFAULT '',"
       " findings TEXT DEFAULT '');");
  exec(store.file, time_ordered_rows(rng, now - 20 * 86400, now, now, 1500));
  exec(store.file,
       "INSERT INTO events (ts, host, app, decision, tier) VALUES (NULL, 'h', 'A', 'allow', 'web'),"
       " (" + num(now - 5) + ", NULL, 'A', 'block', 'web'), (" + num(now - 4) + ", 'h', NULL, 'allow', NULL),"
       " (-5, 'h', 'A', 'allow', 'web'), ('later', 'h', 'B', 'redact', 'web');");
  expect_same_at(store.view(), now, "saved");
  std::string older = bytes_of(store.summary);

  exec(store.file, time_ordered_rows(rng, now, now + 600, now + 600, 30));
  expect_same_at(store.view(true), now + 600, "appends since the summary");

  write_bytes(store.summary, older);
  exec(store.file, "DELETE FROM events WHERE id IN (17, 400, 901)");
  exec(store.file, time_ordered_rows(rng, now + 600, now + 900, now + 900, 10));
  expect_same_at(store.view(true), now + 900, "deletions since the summary");

  write_bytes(store.summary, older);
  exec(store.file, "DELETE FROM events");
  expect_same_at(store.view(true), now + 900, "every row deleted since the summary");
}

// Another file put in the store's place, by rename (a new file) or copied in through
// SQLite (the same file, other rows): the answers are the new store's alone, in the
// running process and in a new one that finds the old store's summary.
TEST(ActivitySummary, AStoreReplacedByAnotherFile) {
  Store store;
  std::mt19937_64 rng(13);
  double now = 1797379200.0;
  store.fill(rng, now, 10, 1200);
  EventStore s = store.view();
  expect_same_at(s, now, "before");

  TempDir elsewhere;
  fs::path replacement = elsewhere.path / "events.db";
  exec(replacement, ORIGINAL_SCHEMA);
  exec(replacement, time_ordered_rows(rng, now - 4 * 86400, now, now, 700));
  fs::rename(replacement, store.file);
  fs::remove(store.file.string() + "-wal");
  fs::remove(store.file.string() + "-shm");
  expect_same_at(s, now, "renamed over, same process");
  expect_same_at(store.view(true), now, "renamed over, new process");

  TempDir third;
  fs::path copied = third.path / "events.db";
  exec(copied, ORIGINAL_SCHEMA);
  // As many rows as the store holds now, so only their content tells them apart.
  std::string n = query_one(store.file, "SELECT count(*) FROM events");
  std::string rows = "BEGIN;";
  for (int i = 0; i < std::stoi(n); ++i) {
    rows += "INSERT INTO events (ts, decision, app, host) VALUES (" + num(now - 86400 + i) +
            ", 'block', 'Other', 'other.example');";
  }
  exec(copied, rows + "COMMIT;");
  EventStore next = store.view(true);
  expect_same_at(next, now, "before the copy");
  sqlite3* from = nullptr;
  sqlite3* to = nullptr;
  ASSERT_EQ(sqlite3_open(copied.c_str(), &from), SQLITE_OK);
  ASSERT_EQ(sqlite3_open(store.file.c_str(), &to), SQLITE_OK);
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
  sqlite3_backup_finish(b);
  sqlite3_close(from);
  sqlite3_close(to);
  expect_same_at(next, now, "copied in, same process");
  expect_same_at(store.view(true), now, "copied in, new process");
}

}  // namespace
}  // namespace kv::events
