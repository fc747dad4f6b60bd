/*
 * Checks the event store against a real SQLite file. Opening must create or migrate the events
 * table with owner-only permissions, WAL journaling and the ts index. The readers and insert_event
 * must then return the expected rows, counts and JSON. Many tests write rows with raw SQL through
 * the test_db.h helpers, bypassing the store, so that rows exist that the store itself would never
 * write: NULLs, findings that are not JSON, older or looser schemas. These tests show that
 * unreadable rows are left out and counted, and that an unusable file yields empty answers rather
 * than errors.
 */
#include "kv/events/event_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "test_db.h"

namespace kv::events {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(OpenEventsDb, CreatesTheFileInWalModeReadableByTheUserAlone) {
  TempDir dir;
  EventStore store{dir.path / "sub" / "events.db"};
  ::umask(022);
  auto db = open_events_db(store);
  ASSERT_TRUE(db.ok()) << db.error();
  // Releases the handle the store opened before the file is inspected through separate
  // connections.
  db->reset();
  struct stat st {};
  ASSERT_EQ(::stat(store.path.c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(query_one(store.path, "PRAGMA journal_mode"), "wal");
  // The eleven columns of ORIGINAL_SCHEMA in their order, followed by the four added ones.
  EXPECT_EQ(query_one(store.path, "SELECT group_concat(name, ',') FROM pragma_table_info('events')"),
            "id,ts,host,app,surface,decision,threat,tier,preview,event_id,findings,resolution,local_score,path,unscanned");
  EXPECT_EQ(query_one(store.path, "SELECT name FROM sqlite_master WHERE type='index' AND name='idx_events_ts'"),
            "idx_events_ts");
}

TEST(OpenEventsDb, AnOriginalTableGainsTheFourColumnsAndKeepsItsRows) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  exec(store.path, std::string(ORIGINAL_SCHEMA) + "INSERT INTO events (ts, decision) VALUES (1, 'allow');");
  ASSERT_TRUE(open_events_db(store).ok());
  // The added columns come back as 'engine', a NULL local_score (query_one prints NULL), and empty
  // path and unscanned.
  EXPECT_EQ(query_one(store.path, "SELECT resolution, local_score, path, unscanned FROM events"), "engine|NULL||");
  // A file that already has every column: each migration reports a duplicate and the
  // open still succeeds (a fresh path makes the schema work run again).
  std::filesystem::create_symlink(store.path, dir.path / "alias.db");
  EXPECT_TRUE(open_events_db(EventStore{dir.path / "alias.db"}).ok());
}

TEST(OpenEventsDb, UnusableDatabaseGivesEmptyAnswers) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  // The open fails, and every reader then returns zero totals or an empty list instead of
  // reporting an error.
  std::filesystem::create_directory(store.path);  // a folder where the file should be
  EXPECT_FALSE(open_events_db(store).ok());
  EXPECT_EQ(decision_totals(store, 0.0), DecisionTotals{});
  EXPECT_THAT(daily_trend(store, 7), IsEmpty());
  EXPECT_THAT(recent_events(store, std::nullopt, 200), IsEmpty());
  EXPECT_THAT(app_summary(store, std::nullopt, 200), IsEmpty());
}

// Eight threads open the same file with the original schema at once. All eight must report success
// while the columns are being added.
TEST(OpenEventsDb, ConcurrentFirstOpensMigrateOnce) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  exec(store.path, ORIGINAL_SCHEMA);
  std::vector<std::thread> threads;
  // Each open adds 1 on success and 0 on failure, so a full count of 8 means no open failed.
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += open_events_db(store).ok(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(RecentEvents, ReadsRowsNewestFirstWithTheirListsAndDefaults) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  NewEvent a;
  a.ts = 100.5;
  a.host = "api.openai.com";
  a.app = "OpenAI API";
  a.decision = "allow";
  a.unscanned = {"content not inspected"};
  a.local_score = 0.25;
  ASSERT_TRUE(insert_event(store, a).ok());
  // b copies a, including unscanned and the 0.25 score; it then gets a block decision, two
  // findings and no score.
  NewEvent b = a;
  b.decision = "block";
  b.findings = {"email", "api_key"};
  b.local_score.reset();
  ASSERT_TRUE(insert_event(store, b).ok());
  // This row has ts 3, below the 100.5 of the others, yet it comes first. So "newest first" orders
  // by insertion id, not by time.
  exec(store.path, "INSERT INTO events (ts, decision, findings) VALUES (3, 'hold', 'not json')");

  auto rows = recent_events(store, std::nullopt, 200);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].decision, "hold");
  // Findings that are not JSON read as an empty list. The row is still returned, since three rows
  // come back.
  EXPECT_THAT(rows[0].findings, IsEmpty());
  // Columns this INSERT left out take their table defaults.
  EXPECT_EQ(rows[0].surface, "desktop");
  EXPECT_EQ(rows[0].tier, "web");
  EXPECT_EQ(rows[1].findings, (std::vector<std::string>{"email", "api_key"}));
  EXPECT_FALSE(rows[1].local_score);
  EXPECT_EQ(rows[2].unscanned, std::vector<std::string>{"content not inspected"});
  EXPECT_EQ(rows[2].local_score, 0.25);
  // Fixes the JSON key order, keeps the fractional ts, and includes local_score because this row
  // has one.
  EXPECT_EQ(to_json(rows[2]).dump(),
            R"({"id":1,"ts":100.5,"host":"api.openai.com","app":"OpenAI API","surface":"desktop","decision":"allow",)"
            R"("threat":"","tier":"web","preview":"","event_id":"","findings":[],"unscanned":["content not inspected"],)"
            R"("resolution":"engine","local_score":0.25})");

  // The filter leaves only b, whose id is 2.
  auto blocks = recent_events(store, Decision::Block, 200);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].id, 2);
  // The limit caps the rows returned.
  EXPECT_EQ(recent_events(store, std::nullopt, 1).size(), 1u);
}

TEST(RecentEvents, AnUnreadableRowIsLeftOutAndCounted) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  // A table made elsewhere: no findings, no event_id, and host may be NULL.
  exec(store.path,
       "CREATE TABLE events (id INTEGER PRIMARY KEY, ts REAL, host TEXT, app TEXT, surface TEXT, decision TEXT, "
       "threat TEXT, tier TEXT, preview TEXT);"
       "INSERT INTO events VALUES (1, 1, 'a', 'A', 'desktop', 'allow', '', 'web', 'p1');"
       "INSERT INTO events VALUES (2, 2, NULL, 'A', 'desktop', 'allow', '', 'web', 'p2');"
       "INSERT INTO events VALUES (3, 3, 'c', 'A', 'desktop', 'block', '', 'web', CAST(x'ff00' AS TEXT));"
       "INSERT INTO events VALUES (4, 4, 'd', 'A', 'desktop', 'allow', '', 'web', 'p4');");
  std::size_t skipped = 0;
  auto rows = recent_events(store, std::nullopt, 200, &skipped);
  ASSERT_EQ(rows.size(), 2u);
  // Newest first among the rows that remain: id 4, then id 1.
  EXPECT_EQ(rows[0].id, 4);
  EXPECT_EQ(rows[1].id, 1);
  // Columns this table lacks (event_id, findings) read as their defaults.
  EXPECT_EQ(rows[1].event_id, "");
  EXPECT_THAT(rows[1].findings, IsEmpty());
  EXPECT_EQ(skipped, 2u);
}

TEST(DecisionTotals, CountsTheThreeDecisionsExactlyFromTheStart) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  ASSERT_TRUE(open_events_db(store).ok());
  exec(store.path,
       "INSERT INTO events (ts, decision) VALUES (99.999, 'block'), (100, 'block'), (100, 'redact'), (101, 'allow'),"
       "(102, 'allow'), (103, 'hold'), (104, 'Block'), (105, 'ALLOW');");
  // From 100 the rows run up to ts 105. Counted are block(100), redact and two allows, giving
  // {blocked 1, redacted 1, allowed 2, total 4}. The start is inclusive, so 99.999 is out. Total
  // adds up only the three lower-case decisions: 'hold', 'Block' and 'ALLOW' count nowhere.
  EXPECT_EQ(decision_totals(store, 100.0), (DecisionTotals{1, 1, 2, 4}));
  // From 0 the block at 99.999 is added, giving blocked 2 and total 5.
  EXPECT_EQ(decision_totals(store, 0.0), (DecisionTotals{2, 1, 2, 5}));
  // Without a start: the 86400 s before now.
  EXPECT_EQ(decision_totals(store, std::nullopt, 100.0 + 86400.0), (DecisionTotals{1, 1, 2, 4}));
  EXPECT_EQ(to_json(DecisionTotals{1, 2, 3, 6}).dump(), R"({"blocked":1,"redacted":2,"allowed":3,"total":6})");
}

TEST(DailyTrend, LocalDaysIncludeTheirStartAndEndAtTheNextLocalMidnight) {
  ScopedTz tz("Europe/Berlin");
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  ASSERT_TRUE(open_events_db(store).ok());
  // 2026-03-29 (clocks go forward, a 23-hour day) starts at 1774738800 and ends at
  // 1774821600; "start + 86400" would wrongly reach an hour into the 30th.
  const double d29 = 1774738800, d30 = 1774821600;
  exec(store.path, "INSERT INTO events (ts, decision) VALUES "
                   "(" + std::to_string(d29 - 0.5) + ", 'allow'),"    // the 28th
                   "(" + std::to_string(d29) + ", 'block'),"          // the 29th
                   "(" + std::to_string(d30 - 0.001) + ", 'allow'),"  // the 29th
                   "(" + std::to_string(d30) + ", 'redact'),"         // the 30th
                   "(" + std::to_string(d30 + 1800) + ", 'hold');");   // never in the trend
  // Three days ending with the local day that holds d30 + 3600: the 28th, 29th and 30th. As the
  // values show, each point counts that day's allow, block and redact rows, and second its blocks.
  // The 29th holds the block at d29 and the allow just before d30, giving {2, 1}.
  auto trend = daily_trend(store, 3, d30 + 3600);
  EXPECT_THAT(trend, ElementsAre(TrendPoint{1, 0}, TrendPoint{2, 1}, TrendPoint{1, 0}));
  // Zero days gives no points at all.
  EXPECT_THAT(daily_trend(store, 0, d30), IsEmpty());
  // A month later, with no rows in range, there are still seven points, each zero.
  EXPECT_THAT(daily_trend(store, 7, d30 + 30 * 86400.0), ElementsAre(TrendPoint{}, TrendPoint{}, TrendPoint{},
                                                                     TrendPoint{}, TrendPoint{}, TrendPoint{},
                                                                     TrendPoint{}));
}

TEST(AppSummary, GroupsByAppAndHostBusiestFirst) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  ASSERT_TRUE(open_events_db(store).ok());
  exec(store.path,
       "INSERT INTO events (ts, app, host, tier, decision) VALUES "
       "(10, 'ChatGPT', 'chatgpt.com', 'web', 'allow'), (20, 'ChatGPT', 'chatgpt.com', 'api', 'block'),"
       "(30, 'ChatGPT', 'chatgpt.com', 'web', 'hold'), (15, 'Claude', 'claude.ai', 'web', 'redact'),"
       "(16, 'Claude', 'claude.ai', 'web', 'allow'), (5, 'Poe', 'poe.com', 'web', 'allow');");
  // Rows are grouped by app and host, busiest first. A hold row still counts in events, and
  // last_seen is the group's largest ts. ChatGPT shows tier web although one of its rows is api.
  auto rows = app_summary(store, std::nullopt, 200);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (DestinationRow{"ChatGPT", "chatgpt.com", "web", 3, 30, 1, 0}));
  EXPECT_EQ(rows[1], (DestinationRow{"Claude", "claude.ai", "web", 2, 16, 0, 1}));
  // From 16, Poe's single row at ts 5 drops out, leaving two groups.
  EXPECT_EQ(app_summary(store, 16.0, 200).size(), 2u);
  EXPECT_EQ(app_summary(store, std::nullopt, 1).size(), 1u);
  // last_seen is printed as a double, so 5 becomes 5.0.
  EXPECT_EQ(to_json(rows[2]).dump(),
            R"({"app":"Poe","host":"poe.com","tier":"web","events":1,"last_seen":5.0,"blocked":0,"redacted":0})");
}

TEST(InsertEvent, WritesEveryColumn) {
  TempDir dir;
  EventStore store{dir.path / "events.db"};
  NewEvent e;
  e.ts = 5;
  e.host = "claude.ai";
  e.app = "Claude";
  e.decision = "allow";
  e.path = "/api/x";
  e.unscanned = {"u"};
  // No open_events_db call precedes this insert, and the returned id is the new row's id, here 1.
  auto id = insert_event(store, e);
  ASSERT_TRUE(id.ok()) << id.error();
  EXPECT_EQ(*id, 1);
  // Fields left unset take defaults: desktop surface, web tier, the 'engine' resolution, and an
  // empty findings list written as []. unscanned is stored as a JSON list.
  EXPECT_EQ(query_one(store.path, "SELECT ts, host, app, surface, decision, tier, findings, resolution, path, unscanned "
                                  "FROM events"),
            "5.0|claude.ai|Claude|desktop|allow|web|[]|engine|/api/x|[\"u\"]");
}

}  // namespace
}  // namespace kv::events
