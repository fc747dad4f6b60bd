/*
 * Checks the status snapshot that build_status produces and the "state" command prints. On a fresh
 * home the command must print every member in a fixed order with zero or null values, and it must
 * create events.db with owner-only mode in WAL format. Events seeded through EventStore at the
 * exact edges of the day and week windows pin down the counts, trend, recent list and
 * destinations. Further table tests cover staleness from update.json and policy.json, usage and
 * redact_only from entitlement.json, the degradation reason, and the coverage verdict. The
 * FreshHome fixture supplies invoke, data and write.
 */
#include "protection/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/home_fixture.h"
#include "testing/test_support.h"
#include "kv/events/local_days.h"
#include "kv/strict_json.h"
#include "protection/supervisor.h"

namespace kv::shell {
namespace {

using State = testing::FreshHome;
using json = nlohmann::ordered_json;
using intercept::InterceptStatus;
using intercept::Surface;

// ordered_json keeps members in the order they were parsed, so this returns them in the order the
// command printed them.
std::vector<std::string> keys(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Beyond zero counts, the member order is checked, and the 7-entry trend holds one zeroed point
// per day. No space anywhere in the output means the JSON is compact.
TEST_F(State, FreshHomeAnswersEveryMemberInOrderWithZeros) {
  auto run = invoke("state");
  ASSERT_EQ(run.exit_code, 0);
  auto snap = parse_strict_json(run.out);
  ASSERT_TRUE(snap);
  EXPECT_THAT(keys(*snap), ::testing::ElementsAre("protected", "degraded", "degradation_reason", "coverage",
                                                  "enforced", "redact_only", "usage", "stale", "version", "counts",
                                                  "week", "trend", "recent", "destinations"));
  EXPECT_EQ((*snap)["protected"], false);
  EXPECT_EQ((*snap)["degradation_reason"], nullptr);
  EXPECT_EQ((*snap)["enforced"], nullptr);
  EXPECT_EQ((*snap)["usage"], nullptr);
  EXPECT_EQ((*snap)["stale"], false);
  EXPECT_EQ((*snap)["version"], "0.8.2");
  EXPECT_EQ((*snap)["counts"].dump(), R"({"blocked":0,"redacted":0,"allowed":0,"total":0})");
  EXPECT_EQ((*snap)["week"].dump(), R"({"blocked":0,"redacted":0,"allowed":0,"total":0})");
  EXPECT_EQ((*snap)["trend"].size(), 7u);
  for (const auto& p : (*snap)["trend"]) EXPECT_EQ(p.dump(), R"({"total":0,"blocked":0})");
  EXPECT_EQ((*snap)["recent"], json::array());
  EXPECT_EQ((*snap)["destinations"], json::array());
  EXPECT_EQ(run.out.find(' '), std::string::npos);  // compact

  struct stat st {};
  ASSERT_EQ(::stat(data("events.db").c_str(), &st), 0);
  // Only the permission bits are compared: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream db(data("events.db"), std::ios::binary);
  char header[20] = {};
  db.read(header, sizeof header);
  EXPECT_EQ(header[18], 2);  // WAL: file format write/read version 2
  EXPECT_EQ(header[19], 2);
}

// A broken events.db still answers empty activity, but says so in the log once, not on
// every poll, so support can tell it from a quiet user.
TEST_F(State, ACorruptEventsDbGivesZerosAndOneWarnLine) {
  // 8192 bytes of 'x' are not a database. All three polls must still return zero counts and no
  // rows, while the WARN line appears once in total.
  write("events.db", std::string(8192, 'x'));
  testing::CapturedLog::get().take();
  for (int poll = 0; poll < 3; ++poll) {
    StatusSnapshot s = build_status(true);
    EXPECT_EQ(s.counts.total, 0);
    EXPECT_TRUE(s.recent.empty());
  }
  int warned = 0;
  for (const auto& l : testing::CapturedLog::get().take())
    warned += l.find("WARN quessel_shell_lib::events: events.db cannot be read; the activity shows as empty") !=
              std::string::npos;
  EXPECT_EQ(warned, 1);
}

// Totals are {blocked, redacted, allowed, total}, and a hold counts in none. The day window is
// [now-86400, now]: rows 4, 6, 7 and 8 give 1 blocked and 3 allowed, while row 3, one millisecond
// earlier, falls out. The week starts exactly at now-604800, so row 2 counts and row 1 does not: 2
// blocked, 1 redacted, 3 allowed, 6 in all.
TEST_F(State, SeededRowsAtTheEdgesGiveExactActivity) {
  kv::testing::ScopedTimeZone utc("UTC");
  const double now = 1797379200.0 + 12 * 3600 + 0.25;  // 2026-12-16 12:00:00.25 UTC
  events::EventStore store{data("events.db")};
  auto add = [&](double ts, const char* decision, const char* app, const char* host) {
    events::NewEvent e;
    e.ts = ts;
    e.decision = decision;
    e.app = app;
    e.host = host;
    ASSERT_TRUE(events::insert_event(store, e).ok());
  };
  add(now - 604800 - 0.001, "block", "Old", "old.example");  // 1: outside the week
  add(now - 604800, "block", "ChatGPT", "chatgpt.com");       // 2: first instant of the week
  add(now - 86400 - 0.001, "redact", "ChatGPT", "chatgpt.com");  // 3: week only
  add(now - 86400, "allow", "Claude", "claude.ai");           // 4: first instant of the day
  add(now - 10, "hold", "Claude", "claude.ai");               // 5: in no total
  add(now - 5, "block", "Claude", "claude.ai");               // 6
  add(1797379200.0, "allow", "Poe", "poe.com");               // 7: today's midnight
  add(1797379200.0 - 0.001, "allow", "Poe", "poe.com");       // 8: yesterday

  StatusSnapshot s = build_status(true, now);
  EXPECT_EQ(s.counts, (events::DecisionTotals{1, 0, 3, 4}));
  EXPECT_EQ(s.week, (events::DecisionTotals{2, 1, 3, 6}));
  // Days (UTC): 10th..16th. Row 2 is on the 9th at 12:00 (outside the 7 days); row 3 and
  // 4 on the 15th, row 8 on the 15th; rows 6 and 7 today.
  std::vector<events::TrendPoint> trend(7);
  // TrendPoint is {total, blocked}: the 15th has 3 rows and none blocked; today has rows 6 and 7,
  // one of them blocked.
  trend[5] = {3, 0};
  trend[6] = {2, 1};
  EXPECT_EQ(s.trend, trend);
  ASSERT_EQ(s.recent.size(), 8u);
  // The first entry is row 8 although row 6 has the later timestamp, and the last is row 1, which
  // lies outside the week, so recent follows insertion order and has no week cut.
  EXPECT_EQ(s.recent.front().id, 8);
  EXPECT_EQ(s.recent.back().id, 1);
  ASSERT_EQ(s.destinations.size(), 3u);
  // Three destinations, so row 1's host outside the week is dropped. The first has 3 events (rows
  // 4, 5 and 6, hold included), last seen at row 6, with 1 block. The second has rows 2 and 3, one
  // block and one redact, last seen at row 3.
  EXPECT_EQ(s.destinations[0], (events::DestinationRow{"Claude", "claude.ai", "web", 3, now - 5, 1, 0}));
  EXPECT_EQ(s.destinations[1], (events::DestinationRow{"ChatGPT", "chatgpt.com", "web", 2, now - 86400 - 0.001, 1, 1}));
  EXPECT_EQ(s.destinations[2].app, "Poe");
}

// Rows at 1 min, 2 min, 2 days and 8 days old. The day counts only the allow, since the hold is in
// no total. The week adds the 2-day block, but the 8-day redact still heads recent as the last
// insert. The destination's 3 events are the three rows within the week.
TEST_F(State, RowsSeenThroughTheCommand) {
  events::EventStore store{data("events.db")};
  double now = events::unix_now();
  for (auto [age, decision] : {std::pair{60.0, "allow"}, {120.0, "hold"}, {2 * 86400.0, "block"},
                               {8 * 86400.0, "redact"}}) {
    events::NewEvent e;
    e.ts = now - age;
    e.decision = decision;
    e.app = "Poe";
    e.host = "poe.com";
    ASSERT_TRUE(events::insert_event(store, e).ok());
  }
  auto snap = parse_strict_json(invoke("state").out);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["counts"].dump(), R"({"blocked":0,"redacted":0,"allowed":1,"total":1})");
  EXPECT_EQ((*snap)["week"].dump(), R"({"blocked":1,"redacted":0,"allowed":1,"total":2})");
  EXPECT_EQ((*snap)["recent"].size(), 4u);
  EXPECT_EQ((*snap)["recent"][0]["decision"], "redact");
  ASSERT_EQ((*snap)["destinations"].size(), 1u);
  EXPECT_EQ((*snap)["destinations"][0]["events"], 3);
}

// A floor above 0.8.2 marks the build stale, an equal floor does not, and an unparsable floor is
// ignored. The policy override applies only when fleet is true and then wins over a lower floor. A
// cut-off policy file is ignored, leaving update.json's floor in force.
TEST_F(State, StaleFollowsTheFloorAndTheFleetOverride) {
  struct Case {
    const char* update;  // nullptr: no file
    const char* policy;
    bool stale;
  } cases[] = {
      {nullptr, nullptr, false},
      {R"({"min_version":"0.9.0"})", nullptr, true},
      {R"({"min_version":"0.8.2"})", nullptr, false},
      {R"({"min_version":"soon"})", nullptr, false},
      {nullptr, R"({"fleet":false,"min_version_override":"0.9.0"})", false},
      {nullptr, R"({"fleet":true,"min_version_override":"0.9.0"})", true},
      {R"({"min_version":"0.8.0"})", R"({"fleet":true,"min_version_override":"0.9.0"})", true},
      {R"({"min_version":"0.9.0"})", R"({"fleet":true,"min_version_ov)", true},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(data("update.json"));
    std::filesystem::remove(data("policy.json"));
    if (c.update) write("update.json", c.update);
    if (c.policy) write("policy.json", c.policy);
    EXPECT_EQ(build_status(true).stale, c.stale) << (c.update ? c.update : "-") << " " << (c.policy ? c.policy : "-");
  }
  write("update.json", R"({"min_version":"0.9.0"})");
  auto snap = parse_strict_json(invoke("state").out);
  ASSERT_TRUE(snap);
  EXPECT_EQ((*snap)["stale"], true);
}

// Usage appears only with seats 1 and a scan_allowance, which is printed as seat_allowance with
// as_of null when absent. The mode must match "redact_only" exactly. A negative seat count drops
// both usage and redact_only.
TEST_F(State, UsageAndRedactOnlyFromTheEntitlement) {
  struct Case {
    const char* text;
    const char* usage;
    bool redact_only;
  } cases[] = {
      {R"({"seats":2,"scans_used":5,"scan_allowance":10})", "null", false},
      {R"({"seats":1,"scans_used":5})", "null", false},
      {R"({"seats":1,"scans_used":5,"scan_allowance":10})", R"({"scans_used":5,"seat_allowance":10,"as_of":null})",
       false},
      {R"({"mode":"redact_only","seats":1,"scans_used":5,"scan_allowance":10,"as_of":"today"})",
       R"({"scans_used":5,"seat_allowance":10,"as_of":"today"})", true},
      {R"({"mode":"Redact_Only"})", "null", false},
      {R"({"mode":"redact_only","seats":-1})", "null", false},
  };
  for (const auto& c : cases) {
    write("entitlement.json", c.text);
    json j = to_json(build_status(true));
    EXPECT_EQ(j["usage"].dump(), c.usage) << c.text;
    EXPECT_EQ(j["redact_only"], c.redact_only) << c.text;
  }
}

// With the CA trusted, PAC serving and one surface covered, only the proxy is down, which is
// degraded. A quiet supervisor gives the coverage warning, while a given-up one replaces it with
// gave_up_message, which carries the last error's first line.
TEST(DegradationReason, GiveUpTextWinsOverTheCoverageWarning) {
  InterceptStatus proxy_down;
  proxy_down.ca_trusted = true;
  proxy_down.pac_serving = true;
  proxy_down.surfaces = {{"GNOME", true}};
  ASSERT_TRUE(coverage_verdict(proxy_down).degraded);
  SupervisorState quiet;
  EXPECT_EQ(degradation_reason(proxy_down, quiet), intercept::coverage_warning(proxy_down));
  EXPECT_EQ(degradation_reason(proxy_down, quiet), std::optional<std::string>("the inspection proxy is not running"));
  SupervisorState gave_up;
  gave_up.kind = SupervisorState::Kind::GaveUp;
  gave_up.attempts = 5;
  gave_up.last_error = "address in use\nsecond line";
  auto reason = degradation_reason(proxy_down, gave_up);
  EXPECT_EQ(reason, gave_up_message(gave_up));
  ASSERT_TRUE(reason);
  EXPECT_NE(reason->find("address in use"), std::string::npos);
}

// Protected needs the CA trusted, proxy and PAC up and every surface covered. It is degraded when
// the CA is trusted, at least one surface is covered, and the proxy, the PAC or a surface fails.
// With no surfaces, no trusted CA, or no covered surface, it is neither, as in the row with both
// servers down.
TEST(CoverageVerdictTable, ProtectedDegradedOrNeither) {
  auto st = [](bool ca, bool proxy, bool pac, std::vector<Surface> s) {
    InterceptStatus x;
    x.ca_trusted = ca;
    x.proxy_listening = proxy;
    x.pac_serving = pac;
    x.surfaces = std::move(s);
    return x;
  };
  struct Case {
    InterceptStatus s;
    bool prot, deg;
  } cases[] = {
      {InterceptStatus{}, false, false},
      {st(true, true, true, {{"WinINET", true}}), true, false},
      {st(true, false, true, {{"WinINET", true}}), false, true},
      {st(true, true, false, {{"WinINET", true}}), false, true},
      {st(true, true, true, {{"WinINET", true}, {"Firefox", false}}), false, true},
      {st(true, false, false, {{"WinINET", false}}), false, false},
      {st(true, true, true, {}), false, false},
      {st(false, true, true, {{"WinINET", true}}), false, false},
  };
  for (const auto& c : cases) {
    auto v = coverage_verdict(c.s);
    EXPECT_EQ(v.is_protected, c.prot);
    EXPECT_EQ(v.degraded, c.deg);
  }
}

}  // namespace
}  // namespace kv::shell
