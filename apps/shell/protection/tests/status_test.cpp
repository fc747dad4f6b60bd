/*
 * Drives the status monitor through injected readings and checks what the user would see. Session
 * gives each test a private HOME and a headless log file that notifications are read back from; a
 * display records every health shown, and the captured log holds the WARN and INFO lines. Turns
 * feeds one LiveHealth per turn through hooks.look, carrying the previous health between turns as
 * the loop does. Further tests cover the transition table, skipped turns, the loop's waits, and
 * how the protection status is serialized and filled in from config and policy files.
 */
#include "protection/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "testing/test_support.h"
#include "kv/intercept/intercept.h"
#include "kv/platform/headless.h"
#include "protection/protection.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using H = ProtectionHealth;
using T = HealthTransition;


// A private HOME and a headless log, as a user's session would have.
struct Session {
  // The environment variables send the headless log and the managed policy path into this
  // temporary directory, so notifications and policy never touch the real session.
  kv::testing::TempHome home;
  const fs::path dir = home.path;
  testing::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (dir / ".config").string()};
  testing::ScopedEnv headless_log{"KESTRELON_HEADLESS_LOG", (dir / "headless.jsonl").string()};
  testing::ScopedEnv policy{"KESTRELON_MANAGED_CONFIG_PATH", (dir / "policy" / "managed.json").string()};
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{2, 2};
  App app{*shell, runtime};

  // Drains lines logged before this session so each test counts only its own.
  Session() { testing::CapturedLog::get().take(); }
  // Stops the runtime in the destructor body, before the app and display members are destroyed.
  ~Session() { runtime.stop(); }

  // The notifications the user saw, as (title, body).
  std::vector<std::pair<std::string, std::string>> notifications() {
    // Rereads the whole file on each call, so it returns every notification so far, not just new
    // ones.
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(dir / "headless.jsonl");
    for (std::string line; std::getline(in, line);) {
      auto j = json::parse(line);
      if (j.value("kind", "") == "notification") out.emplace_back(j["title"], j["body"]);
    }
    return out;
  }

  // The tray's place: every health the monitor shows, in order.
  std::shared_ptr<testing::RecordingDisplay> display = testing::RecordingDisplay::install(app);

  // Runs the coroutine on the session's runtime and blocks for its result. The future rethrows any
  // exception, which lets a test expect a throw from the loop.
  template <class V>
  V await(asio::awaitable<V> a) {
    return asio::co_spawn(runtime.io(), std::move(a), asio::use_future).get();
  }
  void await(asio::awaitable<void> a) { asio::co_spawn(runtime.io(), std::move(a), asio::use_future).get(); }
};

// With no previous health nothing is reported. Stopped is reported only on entering Degraded from
// Off or Protected, and Resumed only for Degraded to Protected. Moving to Off, or staying in one
// state, is never reported.
TEST(StatusMonitor, TransitionTable) {
  struct Case {
    std::optional<H> previous;
    H next;
    T want;
  } cases[] = {
      {{}, H::Off, T::None},
      {{}, H::Protected, T::None},
      {{}, H::Degraded, T::None},
      {H::Off, H::Off, T::None},
      {H::Off, H::Protected, T::None},
      {H::Off, H::Degraded, T::Stopped},
      {H::Protected, H::Off, T::None},
      {H::Protected, H::Protected, T::None},
      {H::Protected, H::Degraded, T::Stopped},
      {H::Degraded, H::Off, T::None},
      {H::Degraded, H::Protected, T::Resumed},
      {H::Degraded, H::Degraded, T::None},
  };
  for (auto& c : cases) {
    EXPECT_EQ(classify_transition(c.previous, c.next), c.want)
        << (c.previous ? health_name(*c.previous) : "none") << " -> " << health_name(c.next);
  }
}

// The second and third fields are the proxy and PAC readings, as the WARN line for kPacDown shows;
// kOff has them up but the first field false.
constexpr LiveHealth kProtected{true, true, true};
constexpr LiveHealth kPacDown{true, true, false};
constexpr LiveHealth kProxyDown{true, false, true};
constexpr LiveHealth kBothDown{true, false, false};
constexpr LiveHealth kOff{false, true, true};

const std::pair<std::string, std::string> kPacStopped{
    "Kestrelon stopped protecting you",
    "The PAC server stopped, so your AI apps are connecting directly and nothing is being checked."};
const std::pair<std::string, std::string> kProxyStopped{
    "Kestrelon stopped protecting you", "The inspection proxy stopped, so your AI apps are not being checked."};
const std::pair<std::string, std::string> kResumed{"Kestrelon is protecting you again",
                                                   "Your AI apps are being checked."};

// Runs one monitor turn per reading, in order, as the loop would.
struct Turns {
  Session& s;
  std::optional<H> previous;
  int looks = 0;
  // Each reading gets fresh hooks with only look set, while previous carries over, so repeated run
  // calls continue one monitor's history.
  void run(std::vector<LiveHealth> readings) {
    for (const LiveHealth& r : readings) {
      StatusMonitorHooks hooks;
      hooks.look = [this, r](App&) {
        ++looks;
        return r;
      };
      s.await(status_turn(s.app, hooks, previous));
    }
  }
};

// Only the first of three degraded readings notifies and logs. The two Protected readings give one
// Resumed and one INFO line, while the display still gets an entry on every turn.
TEST(StatusMonitor, PacServerStopsAndComesBack) {
  Session s;
  Turns turns{s, {}, 0};
  turns.run({kProtected, kPacDown, kPacDown, kPacDown});
  EXPECT_EQ(s.notifications(), (std::vector{kPacStopped}));
  auto lines = testing::CapturedLog::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN quessel_shell_lib::status: protection stopped working proxy_listening=true "
                          "pac_serving=false"),
            std::string::npos)
      << lines[0];

  turns.run({kProtected, kProtected});
  EXPECT_EQ(s.notifications(), (std::vector{kPacStopped, kResumed}));
  lines = testing::CapturedLog::get().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" INFO quessel_shell_lib::status: protection is working again"), std::string::npos)
      << lines[0];
  EXPECT_EQ(turns.previous, H::Protected);
  // Every completed turn shows the health, also when nothing changed.
  EXPECT_EQ(s.display->shown(), (std::vector<std::string>{"Protected", "Degraded", "Degraded", "Degraded",
                                                          "Protected", "Protected"}));
}

// Each case uses a new session, so no history carries between them. When both servers are down,
// the PAC server is named. Off followed by degraded counts as stopping. A second degraded reading
// with a different cause does not notify again.
TEST(StatusMonitor, BodyNamesWhatStopped) {
  struct Case {
    const char* what;
    std::vector<LiveHealth> readings;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"only the proxy stops", {kProtected, kProxyDown}, {kProxyStopped}},
      {"both stop: the PAC server is named", {kProtected, kBothDown}, {kPacStopped}},
      {"turned on but the PAC server does not serve", {kOff, kPacDown}, {kPacStopped}},
      {"turned off while degraded", {kProtected, kPacDown, kOff}, {kPacStopped}},
      {"turned on and working", {kOff, kProtected}, {}},
      {"launch while not working", {kBothDown, kBothDown}, {}},
      {"a change between two degraded readings", {kProtected, kPacDown, kProxyDown}, {kPacStopped}},
  };
  for (auto& c : cases) {
    Session s;
    Turns turns{s, {}, 0};
    turns.run(c.readings);
    EXPECT_EQ(s.notifications(), c.want) << c.what;
  }
}

// While the guard is held, turns neither look nor update previous, so looks stays 1. The next
// Protected reading meets Protected and reports nothing.
TEST(StatusMonitor, TurnsAreSkippedWhileProtectionChanges) {
  Session s;
  Turns turns{s, {}, 0};
  turns.run({kProtected});
  {
    ProtectionBusyGuard busy(s.app);
    turns.run({kPacDown, kPacDown});
  }
  EXPECT_EQ(turns.looks, 1);
  EXPECT_EQ(turns.previous, H::Protected);
  EXPECT_TRUE(s.notifications().empty());
  // A change that ended while the turns were skipped is never reported.
  turns.run({kProtected});
  EXPECT_TRUE(s.notifications().empty());
}

// The throw ends the turn without changing previous or notifying, so the next turn still compares
// against Protected.
TEST(StatusMonitor, AFailedLookSkipsTheTurn) {
  Session s;
  std::optional<H> previous = H::Protected;
  StatusMonitorHooks hooks;
  hooks.look = [](App&) -> LiveHealth { throw std::runtime_error("probe exploded"); };
  s.await(status_turn(s.app, hooks, previous));
  EXPECT_EQ(previous, H::Protected);
  EXPECT_TRUE(s.notifications().empty());
}

// The fourth wait throws Stop to end the otherwise endless loop. After each look, events has 2, 4
// and 6 entries, so events.size()/2 - 1 picks readings 0, 1 and 2. Each look is preceded by a 5 s
// wait.
TEST(StatusMonitor, LoopWaitsFiveSecondsBeforeEveryLook) {
  Session s;
  struct Stop {};
  std::vector<std::string> events;
  StatusMonitorHooks hooks;
  int waits = 0;
  hooks.wait = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
    events.push_back("wait " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    if (++waits == 4) throw Stop{};
    co_return;
  };
  std::vector<LiveHealth> readings{kProtected, kPacDown, kPacDown};
  hooks.look = [&](App&) {
    events.push_back("look");
    return readings[events.size() / 2 - 1];
  };
  EXPECT_THROW(s.await(status_loop(s.app, hooks)), Stop);
  EXPECT_EQ(events, (std::vector<std::string>{"wait 5", "look", "wait 5", "look", "wait 5", "look", "wait 5"}));
  EXPECT_EQ(s.notifications(), (std::vector{kPacStopped}));
}

// The five positional values map to the JSON members in the order shown.
TEST(ProtectionStatus, MembersInOrder) {
  EXPECT_EQ(serialize_protection_status({true, false, true, false, true}).dump(),
            R"({"enabled":true,"running":false,"configured":true,"managed_enrolment":false,"starts_at_login":true})");
}

// A saved config with an api_key makes the state configured but not managed. Managed enrolment
// needs the policy file, which must be root-owned, so that step is skipped for other users.
TEST(ProtectionStatus, ConfiguredAndManagedEnrolmentFollowTheSettings) {
  Session s;
  ProtectionStatus bare = refresh_protection_state(s.app);
  EXPECT_FALSE(bare.configured);
  EXPECT_FALSE(bare.managed_enrolment);
  EXPECT_TRUE(s.notifications().empty());

  ASSERT_TRUE(config::save_config(config::Config{.base_url = {}, .api_key = "device-key", .dashboard_url = {}},
                                  config::config_json_path()));
  EXPECT_TRUE(refresh_protection_state(s.app).configured);
  EXPECT_FALSE(refresh_protection_state(s.app).managed_enrolment);

  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  fs::create_directory(s.dir / "policy");
  std::ofstream(s.dir / "policy" / "managed.json") << R"({"enrolment_token":"tok"})";
  EXPECT_TRUE(refresh_protection_state(s.app).managed_enrolment);
}

}  // namespace
}  // namespace kv::shell
