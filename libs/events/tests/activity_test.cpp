// The fast activity reader must answer exactly what the plain queries answer.
#include "kv/events/activity.h"

#include <gtest/gtest.h>

#include <random>

#include "kv/events/local_days.h"
#include "test_db.h"

namespace kv::events {
namespace {

using namespace testing;

// Holds one seeded 64-bit Mersenne Twister. pick and rows both draw from it, so a fixed seed and a
// fixed order of calls give the same rows on every run.
struct Seeder {
  std::mt19937_64 rng;
  explicit Seeder(std::uint64_t seed) : rng(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& v) {
    // Draws a uniform index in [0, size-1]. With an empty vector, size()-1 would wrap, and every
    // list passed here is non-empty.
    return v[std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng)];
  }

  // Rows around `now`: random times plus the window edges and the local midnights,
  // each exactly and a hair either side.
  std::string rows(double now, int n) {
    // now, and the points one day and one week before it, each of which may bound a window of the
    // reader.
    std::vector<double> edges = {now, now - 86400, now - 604800};
    // Each local day's start and end become edges too, so rows fall exactly on the midnights the
    // trend splits at.
    for (auto [s, e] : local_day_windows(now, 8)) {
      edges.push_back(s);
      edges.push_back(e);
    }
    // Listing "allow" twice doubles its chance. "Block" and "" match none of the lower-case
    // decisions, so both readers must leave them out of the counts alike.
    const std::vector<std::string> decisions = {"allow", "allow", "redact", "block", "hold", "Block", ""};
    const std::vector<std::string> apps = {"ChatGPT", "Claude", "Gemini", "Poe", ""};
    const std::vector<std::string> hosts = {"chatgpt.com", "claude.ai", "a.example", "b.example"};
    const std::vector<std::string> tiers = {"web", "api", "tier"};
    // Times run from ten days before now to one hour after, so some rows lie beyond every window
    // and some in the future.
    std::uniform_real_distribution<double> spread(now - 10 * 86400.0, now + 3600);
    std::uniform_int_distribution<int> kind(0, 9);
    std::string sql;
    for (int i = 0; i < n; ++i) {
      double ts;
      int k = kind(rng);
      // k runs 0 to 9, so about three rows in ten sit on or beside an edge.
      if (k < 3) {
        // The offset is the edge itself (two chances in five), or a millisecond or a microsecond
        // off it. This tests both sides of each inclusive or exclusive bound.
        ts = pick(edges) + pick(std::vector<double>{0.0, 0.0, -0.001, 0.001, -1e-6});
      } else {
        ts = spread(rng);
      }
      char buf[64];
      // %.17g prints a double with enough digits to read back exactly, so a value 1e-6 before an
      // edge is stored as it is and not rounded onto the edge.
      std::snprintf(buf, sizeof buf, "%.17g", ts);
      // Values are pasted straight into the SQL; none of the lists holds a quote. Each preview is
      // distinct ('p' plus the row number), and findings is a fixed JSON list.
      sql += "INSERT INTO events (ts, decision, app, host, tier, preview, findings) VALUES (" + std::string(buf) +
             ", '" + pick(decisions) + "', '" + pick(apps) + "', '" + pick(hosts) + "', '" + pick(tiers) + "', 'p" +
             std::to_string(i) + "', '[\"f\"]');";
    }
    return sql;
  }
};

// The parameter is a time-zone name, which each test instance sets for its whole run.
class Differential : public ::testing::TestWithParam<const char*> {};

TEST_P(Differential, FastReaderMatchesPlainQueriesAsRowsArriveAndTimePasses) {
  ScopedTz tz(GetParam());
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  ASSERT_TRUE(open_events_db(store).ok());
  Seeder seed(42);
  // Around a change of the clocks in Europe (2026-03-29) and an ordinary week.
  for (double base : {1774780000.0, 1797379200.0 + 40000}) {
    double now = base;
    for (int step = 0; step < 8; ++step) {
      // The first step writes 400 rows and later steps 60, each batch in one transaction.
      exec(store.path, "BEGIN;" + seed.rows(now, step == 0 ? 400 : 60) + "COMMIT;");
      if (step == 5) exec(store.path, "DELETE FROM events WHERE id % 7 = 0");  // forces a rebuild
      // At step 6 now moves back three days before the usual random advance, so the reader sees
      // time go backwards.
      if (step == 6) now -= 3 * 86400;                                         // the clock went back
      // Each step moves now forward by between 0 and 20000 seconds.
      now += std::uniform_real_distribution<double>(0, 20000)(seed.rng);
      // Equal times in one group: the earliest row names the tier.
      char buf[64];
      // Two rows ten seconds before now share one time and one app and host. The tier reported
      // must be the one inserted first.
      std::snprintf(buf, sizeof buf, "%.17g", now - 10);
      exec(store.path, std::string("INSERT INTO events (ts, decision, app, host, tier) VALUES (") + buf +
                           ", 'allow', 'Tie', 'tie.example', 'first'), (" + buf +
                           ", 'allow', 'Tie', 'tie.example', 'second');");
      std::string where = std::string(GetParam()) + " now=" + std::to_string(now) + " step " + std::to_string(step);
      Activity fast = read_activity(store, now);
      Activity plain = read_activity_plain(store, now);
      expect_same(fast, plain, where);
      EXPECT_EQ(fast.trend.size(), 7u);
      // An ASSERT inside expect_same returns only from that helper; this check ends the test at
      // the first fatal failure.
      if (HasFatalFailure()) return;
    }
  }
}

// UTC without clock changes, plus two zones that do change their clocks.
INSTANTIATE_TEST_SUITE_P(TimeZones, Differential, ::testing::Values("UTC", "Europe/Berlin", "America/Sao_Paulo"));

TEST(ReadActivity, StaysExactWhileOldRowsAreDroppedFromTheCopy) {
  ScopedTz tz("Europe/Berlin");
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  ASSERT_TRUE(open_events_db(store).ok());
  Seeder seed(7);
  double now = 1797379200.0;
  // 12000 rows spread from ten days before the starting now to an hour after it.
  exec(store.path, "BEGIN;" + seed.rows(now, 12000) + "COMMIT;");
  for (int step = 0; step < 6; ++step) {
    // now moves on about a day and a half per step, plus step seconds: 129600 s at step 0, 129601
    // at step 1. Rows age out of the windows as it goes.
    now += 86400.0 * 1.5 + step;
    // At step 3, fresh rows are added around the advanced now.
    if (step == 3) exec(store.path, "BEGIN;" + seed.rows(now, 500) + "COMMIT;");
    expect_same(read_activity(store, now), read_activity_plain(store, now), "step " + std::to_string(step));
    if (HasFatalFailure()) return;
  }
}

// A copy of more than 2 MiB of rows takes its memory from a mapping of its own: grown
// past what it was made for, rid of its old rows and read afresh, it answers the same.
TEST(ReadActivity, StaysExactWithACopyOfHundredsOfThousandsOfRows) {
  ScopedTz tz("UTC");
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  ASSERT_TRUE(open_events_db(store).ok());
  // A recursive CTE counts i from 0 to n-1, with ts = from + (to-from)*i/n evenly spaced and below
  // `to`. With from 0, to 10 and n 5 this gives 0, 2, 4, 6, 8. Decisions cycle block, redact,
  // hold, allow, allow; apps cycle through 13 names and hosts through 7; every third row is api.
  auto append = [&](double from, double to, int n) {
    char range[128];
    std::snprintf(range, sizeof range, "%.17g + %.17g * i / %d", from, to - from, n);
    exec(store.path, "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < " +
                         std::to_string(n) + ") INSERT INTO events (ts, decision, app, host, tier) SELECT " + range +
                         ", CASE i % 5 WHEN 0 THEN 'block' WHEN 1 THEN 'redact' WHEN 2 THEN 'hold' ELSE 'allow' END,"
                         " 'App' || (i % 13), 'h' || (i % 7) || '.example', CASE i % 3 WHEN 0 THEN 'api' ELSE 'web' END"
                         " FROM k");
  };
  double now = 1797379200.0;
  // 100000 rows over the six days before now.
  append(now - 6 * 86400, now, 100000);
  expect_same(read_activity(store, now), read_activity_plain(store, now), "read");
  // 120000 more rows in the following hour, bringing the table to 220000 rows.
  append(now, now + 3600, 120000);
  now += 3600;
  expect_same(read_activity(store, now), read_activity_plain(store, now), "grown");
  // Five days on, the older part of the first batch falls outside the week that ends at the new
  // now.
  now += 5 * 86400;
  append(now - 60, now, 10);
  expect_same(read_activity(store, now), read_activity_plain(store, now), "old rows dropped");
  // Removes every even id, half the rows.
  exec(store.path, "DELETE FROM events WHERE id % 2 = 0");
  expect_same(read_activity(store, now), read_activity_plain(store, now), "read afresh");
}

TEST(ReadActivity, OddRowsAreLeftOutTheSameWay) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  // A table made elsewhere, without constraints: NULLs and text where numbers belong.
  exec(store.path,
       "CREATE TABLE events (id INTEGER PRIMARY KEY, ts, host TEXT, app TEXT, surface TEXT, decision, threat TEXT,"
       " tier TEXT, preview TEXT);"
       "INSERT INTO events VALUES (1, 1000, 'h', 'A', 'd', 'allow', '', 'web', '');"
       "INSERT INTO events VALUES (2, 1000, NULL, 'A', 'd', 'block', '', 'web', '');"
       "INSERT INTO events VALUES (3, NULL, 'h', 'A', 'd', 'block', '', 'web', '');"
       "INSERT INTO events VALUES (4, 'soon', 'x', 'B', 'd', 'block', '', 'web', '');"
       "INSERT INTO events VALUES (5, 1001, 'h', 'A', 'd', x'626c6f636b', '', NULL, '');"
       "INSERT INTO events VALUES (6, 1002, 'y', 'C', 'd', 'redact', '', NULL, '');");
  // Just after the rows, a while later, and exactly one week after the first row's time.
  for (double now : {1000.5, 2000.0, 1000.0 + 604800}) {
    Activity fast = read_activity(store, now);
    expect_same(fast, read_activity_plain(store, now), "now=" + std::to_string(now));
  }
  // A row with a readable tier, added after the reads above.
  exec(store.path, "INSERT INTO events (id, ts, host, app, surface, decision, threat, tier, preview) VALUES (7, 1003, 'y', 'C', 'd', 'redact', '', 'web', '');");
  expect_same(read_activity(store, 2000.0), read_activity_plain(store, 2000.0), "after insert");
}

// open_events_db is never called, so the file may not exist. The reader still returns zero counts
// and seven empty trend points.
TEST(ReadActivity, FreshDatabaseGivesZerosAndSevenEmptyDays) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  Activity a = read_activity(store, 1797379200.0);
  EXPECT_EQ(a.counts, DecisionTotals{});
  EXPECT_EQ(a.trend, std::vector<TrendPoint>(7));
  EXPECT_TRUE(a.recent.empty());
  EXPECT_TRUE(a.destinations.empty());
}


// list_tools' all-time destinations from the cache against the grouped query, on random
// rows with many small groups (so counts tie at the limit), odd values the query leaves
// out or skips, deletions, and rows the windows no longer reach.
TEST(AllTimeDestinations, MatchTheGroupedQueryAsRowsArriveAndAreDeleted) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  // Without constraints, so NULLs, blobs, text times and negative times can be stored.
  exec(store.path,
       "CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, ts, host, app, surface TEXT DEFAULT 'desktop',"
       " decision, threat TEXT DEFAULT '', tier, preview TEXT DEFAULT '', event_id TEXT DEFAULT '',"
       " findings TEXT DEFAULT '');");
  std::mt19937_64 rng(2026);
  // A value in [0, n-1], taken as rng() modulo n.
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  // Entries are SQL literals: quoted text, an empty string, NULL, a blob and an integer. 'chatgpt'
  // differs from 'ChatGPT' only by case.
  const std::vector<std::string> apps = {"'ChatGPT'", "'Claude'", "'Gemini'", "'Poe'", "'chatgpt'", "''",
                                         "NULL",      "x'ff'",    "1",        "'Groq'", "'Mistral'"};
  const std::vector<std::string> hosts = {"'a.example'", "'b.example'", "'c.example'", "'d.example'", "''",
                                          "NULL",        "2.5",         "'e.example'", "'f.example'"};
  const std::vector<std::string> tiers = {"'web'", "'api'", "NULL", "x'ff'"};
  const std::vector<std::string> decisions = {"'allow'", "'redact'", "'block'", "'hold'", "NULL"};
  double now = 1797379200.0;
  auto add_rows = [&](int n) {
    std::string sql = "BEGIN;";
    for (int i = 0; i < n; ++i) {
      std::string ts;
      // A 1-in-40 chance each for a NULL, text, negative, zero or shared time. Otherwise a time up
      // to forty days before now.
      int k = pick(40);
      if (k == 0) ts = "NULL";
      else if (k == 1) ts = "'soon'";
      else if (k == 2) ts = "-5";
      else if (k == 3) ts = "0";
      else if (k == 4) ts = std::to_string(static_cast<long long>(now) - 3);  // equal times
      else ts = std::to_string(now - static_cast<double>(pick(40 * 86400)));
      // Mostly readable values so most groups count; the odd ones are rarer.
      const std::string& app = pick(4) ? apps[static_cast<std::size_t>(pick(4))] : apps[static_cast<std::size_t>(pick(11))];
      // Three draws in four take one of the first four readable hosts; otherwise any entry of the
      // list.
      const std::string& host = pick(4) ? hosts[static_cast<std::size_t>(pick(4))] : hosts[static_cast<std::size_t>(pick(9))];
      // Five rows in six get 'web'; otherwise any tier, 'web' included.
      const std::string& tier = pick(6) ? tiers[0] : tiers[static_cast<std::size_t>(pick(4))];
      sql += "INSERT INTO events (ts, host, app, decision, tier) VALUES (" + ts + ", " + host + ", " + app + ", " +
             decisions[static_cast<std::size_t>(pick(5))] + ", " + tier + ");";
    }
    exec(store.path, sql + "COMMIT;");
  };
  auto check = [&](const std::string& where) {
    // Smaller limits cut inside groups with equal counts, so the order among ties must match too.
    for (std::int64_t limit : {200, 12, 5, 1}) {
      std::size_t fast_skipped = 0, plain_skipped = 0;
      auto fast = read_all_time_destinations(store, limit, now, &fast_skipped);
      // A start of nullopt makes app_summary cover all time, the same span as
      // read_all_time_destinations.
      auto plain = app_summary(store, std::nullopt, limit, &plain_skipped);
      ASSERT_EQ(fast.size(), plain.size()) << where << " limit " << limit;
      for (std::size_t i = 0; i < fast.size(); ++i) {
        // Rows are compared through their JSON text.
        EXPECT_EQ(to_json(fast[i]).dump(), to_json(plain[i]).dump()) << where << " limit " << limit << " #" << i;
      }
      EXPECT_EQ(fast_skipped, plain_skipped) << where << " limit " << limit;
    }
  };
  for (int step = 0; step < 10; ++step) {
    add_rows(step == 0 ? 9000 : 150);
    // Step 4 deletes every fifth id; step 7 deletes the newest row.
    if (step == 4) exec(store.path, "DELETE FROM events WHERE id % 5 = 0");
    if (step == 7) exec(store.path, "DELETE FROM events WHERE id = (SELECT max(id) FROM events)");
    // The snapshot shares the cache; moving on by days drops old rows from its copy.
    expect_same(read_activity(store, now), read_activity_plain(store, now), "step " + std::to_string(step));
    check("step " + std::to_string(step));
    if (HasFatalFailure()) return;
    // One step in three jumps twelve days and the others one hour, so rows leave the windows while
    // the all-time answer keeps them.
    now += pick(3) == 0 ? 12 * 86400.0 : 3600.0;
  }
}

TEST(AllTimeDestinations, FreshDatabaseHasNone) {
  TempDir dir;
  // The store is never opened, and the answer is still an empty list.
  EXPECT_TRUE(read_all_time_destinations(EventStore{dir.path / "events.db"}, 200, 1797379200.0).empty());
}

}  // namespace
}  // namespace kv::events
