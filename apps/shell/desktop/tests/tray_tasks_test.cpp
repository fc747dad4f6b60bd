// The tray's menu handlers and tasks on the headless shell: what the user would see
// (tray texts, the window, notifications) and what the log keeps. The protection change
// and the live readings are swapped through TrayToggleHooks.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

#include "core/blocking.h"
#include "desktop/tray.h"
#include "desktop/tray_tasks.h"
#include "kv/platform/headless.h"
#include "testing/test_support.h"
#include "kv_test_paths.h"

namespace kv::shell {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using nlohmann::json;

struct ToggleAgent {
  TempHome home;
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{2, 2};
  App app{*shell, runtime};

  std::shared_ptr<AgentTray> tray;

  // The tray as the set-up step builds it.
  ToggleAgent() {
    CapturedLog::get().take();
    Result<std::shared_ptr<AgentTray>> built = build_tray(app);
    EXPECT_TRUE(built.ok());
    if (built) tray = *built;
  }

  template <class V>
  V await(asio::awaitable<V> a) {
    return asio::co_spawn(runtime.task_executor(), std::move(a), asio::use_future).get();
  }
  void await(asio::awaitable<void> a) { asio::co_spawn(runtime.task_executor(), std::move(a), asio::use_future).get(); }

  // What the user saw since the tray was built: toggle item changes, window
  // appearances and notifications, in order.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (json& r : home.recorded()) {
      if (r["kind"] == "tray" && r.value("item", "") == "toggle") {
        out.push_back(r.contains("text") ? "toggle " + r["text"].get<std::string>()
                                         : std::string("toggle ") + (r["enabled"].get<bool>() ? "enabled" : "disabled"));
      } else if (r["kind"] == "event" && r["event"] == "window-visibility" && r["payload"] == true) {
        out.push_back("window");
      } else if (r["kind"] == "event" && r["event"] == "navigate") {
        out.push_back("navigate " + r["payload"]["section"].get<std::string>());
      } else if (r["kind"] == "notification") {
        out.push_back("note " + r["title"].get<std::string>() + " | " + r["body"].get<std::string>());
      } else if (r["kind"] == "tray" && r.value("item", "") == "status") {
        out.push_back("status " + r["text"].get<std::string>());
      }
    }
    return out;
  }
  std::vector<std::string> notes_and_windows() {
    std::vector<std::string> out;
    for (const std::string& s : seen()) {
      if (s.rfind("note", 0) == 0 || s == "window") out.push_back(s);
    }
    return out;
  }
};

TrayToggleHooks hooks_with(ProtectionHealth live, std::function<asio::awaitable<Status>(App&, bool)> change,
                           std::chrono::milliseconds limit = 120000ms) {
  TrayToggleHooks h;
  h.limit = limit;
  h.change = std::move(change);
  h.look = [live](App&) { return live; };
  return h;
}

asio::awaitable<Status> succeed(App&, bool) { co_return Status::success(); }
asio::awaitable<Status> never_ends(App&, bool) {
  co_await sleep_for(std::chrono::hours(1));
  co_return Status::success();
}

// Waits (as a guard against a hang, not as a measure) until `ok` holds.
template <class F>
bool eventually(F ok) {
  for (int i = 0; i < 500 && !ok(); ++i) std::this_thread::sleep_for(10ms);
  return ok();
}

bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(TrayMenu, EightEntriesInOrder) {
  using K = platform::MenuEntry::Kind;
  std::vector<platform::MenuEntry> m = tray_menu();
  ASSERT_EQ(m.size(), 8u);
  std::vector<std::tuple<K, std::string, std::string, bool>> got;
  for (const auto& e : m) got.emplace_back(e.kind, e.id, e.text, e.enabled);
  std::vector<std::tuple<K, std::string, std::string, bool>> want = {
      {K::Item, "status", "Protection: \u2026", false},  {K::Separator, "", "", true},
      {K::Item, "toggle", "Turn protection on", true},   {K::Separator, "", "", true},
      {K::Item, "open", "Open Kestrelon", true},          {K::Item, "updates", "Check for updates", true},
      {K::Separator, "", "", true},                      {K::Quit, "", "Quit Kestrelon", true}};
  EXPECT_EQ(got, want);
}

TEST(BuildTray, BecomesTheHealthDisplayAndBuildsTheIcon) {
  ToggleAgent agent;
  ASSERT_NE(agent.tray, nullptr);
  EXPECT_EQ(agent.tray->image_shown(), 255);
  EXPECT_FALSE(agent.tray->toggle_in_flight());
  EXPECT_EQ(agent.app.health_display(), agent.tray);
  ASSERT_NE(agent.shell->tray(kTrayId), nullptr);
  std::vector<json> built;
  for (json& r : agent.home.recorded()) {
    if (r.contains("built")) built.push_back(r);
  }
  ASSERT_EQ(built.size(), 1u);
  EXPECT_EQ(built[0]["tooltip"], "Kestrelon Vantle");
}

TEST(TrayHandlers, OpenLeftClickAndUnknownItems) {
  ToggleAgent agent;
  agent.tray->on_menu("open");
  agent.tray->on_icon();
  agent.tray->on_menu("something-else");
  agent.tray->on_menu("status");
  EXPECT_EQ(agent.seen(), (std::vector<std::string>{"window", "window"}));
}

TEST(TrayToggle, ShowsConnectingRefusesASecondClickAndEndsWithTheLiveState) {
  ToggleAgent agent;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The change waits for the test, off the runtime's threads.
  std::shared_future<void>* gate = &released;
  auto change = [gate](App& app, bool enabling) -> asio::awaitable<Status> {
    EXPECT_TRUE(enabling);
    co_await run_blocking(app.runtime(), [gate] { gate->wait(); });
    co_return Status::success();
  };
  ProtectionHealth live = ProtectionHealth::Degraded;  // Degraded is turned on, not off
  TrayToggleHooks hooks = hooks_with(live, change);
  hooks.look = [&live](App&) { return live; };
  toggle_protection_from_tray(*agent.tray, hooks);
  EXPECT_TRUE(agent.tray->toggle_in_flight());
  toggle_protection_from_tray(*agent.tray, hooks);  // ignored
  EXPECT_TRUE(has_line(CapturedLog::get().take(),
                       "DEBUG quessel_shell_lib::tray: tray toggle ignored - one is already in flight"));
  // Status changes meanwhile leave the toggle item alone.
  agent.app.show_health(ProtectionHealth::Off);
  live = ProtectionHealth::Protected;
  release.set_value();
  ASSERT_TRUE(eventually([&] { return has_line(agent.seen(), "toggle enabled"); }));
  EXPECT_FALSE(agent.tray->toggle_in_flight());
  EXPECT_EQ(agent.seen(), (std::vector<std::string>{"toggle Connecting\u2026", "toggle disabled", "status Protection: Off",
                                                    "status Protection: On", "toggle Turn protection off",
                                                    "toggle enabled"}));
}

// A toggle clicked after the previous one cleared its flag but before that task ended
// keeps its own flag: the earlier task's end must not clear it a second time.
TEST(TrayToggle, AnEarlierToggleEndingDoesNotClearTheNextOnesFlag) {
  ToggleAgent agent;
  std::promise<void> first_look_release, second_change_release;
  std::shared_future<void> first_look = first_look_release.get_future().share();
  std::shared_future<void> second_change = second_change_release.get_future().share();
  std::atomic<int> looks{0}, changes{0};
  TrayToggleHooks hooks;
  // Looks: 1 the first click, 2 the first task's closing look (held), 3 the second
  // click, 4 the second task's closing look.
  // Pointers, not the futures themselves: a lambda handed to a coroutine by value must
  // be trivially destructible here (GCC 12 destroys such a temporary twice).
  std::shared_future<void>* held = &first_look;
  std::shared_future<void>* gate = &second_change;
  hooks.look = [&looks, held](App&) {
    if (++looks == 2) held->wait();
    return ProtectionHealth::Off;
  };
  hooks.change = [&changes, gate](App& app, bool) -> asio::awaitable<Status> {
    if (++changes == 2) co_await run_blocking(app.runtime(), [gate] { gate->wait(); });
    co_return Status::success();
  };
  toggle_protection_from_tray(*agent.tray, hooks);
  // The first task has cleared its flag and waits in its closing look.
  ASSERT_TRUE(eventually([&] { return looks.load() == 2; }));
  ASSERT_TRUE(eventually([&] { return !agent.tray->toggle_in_flight(); }));
  // What the tray's holders count with one toggle task running.
  const long with_one_task = agent.tray.use_count();
  toggle_protection_from_tray(*agent.tray, hooks);
  ASSERT_TRUE(agent.tray->toggle_in_flight());
  ASSERT_TRUE(eventually([&] { return changes.load() == 2; }));
  first_look_release.set_value();
  // The first task ends (it lets go of the tray, so one task holds it again); the
  // second change still runs and keeps the item frozen.
  ASSERT_TRUE(eventually([&] { return agent.tray.use_count() == with_one_task; }));
  EXPECT_TRUE(agent.tray->toggle_in_flight());
  EXPECT_FALSE(has_line(agent.seen(), "toggle enabled"));
  CapturedLog::get().take();
  toggle_protection_from_tray(*agent.tray, hooks);
  EXPECT_TRUE(has_line(CapturedLog::get().take(),
                       "DEBUG quessel_shell_lib::tray: tray toggle ignored - one is already in flight"));
  EXPECT_EQ(changes.load(), 2);
  second_change_release.set_value();
  ASSERT_TRUE(eventually([&] { return has_line(agent.seen(), "toggle enabled"); }));
  EXPECT_FALSE(agent.tray->toggle_in_flight());
  EXPECT_EQ(looks.load(), 4);
}

TEST(TrayToggle, TimeOutReportsTheLiveState) {
  const std::string finished = "Setup took longer than usual, but it finished.";
  const std::string longer =
      "note Protection is taking longer than expected | It may still be finishing \u2014 this window shows the live state.";
  struct Case {
    bool enabling;
    ProtectionHealth live;
    std::vector<std::string> seen;
  } cases[] = {
      {true, ProtectionHealth::Protected, {"note Protection is on | " + finished}},
      {true, ProtectionHealth::Off, {"window", longer}},
      {true, ProtectionHealth::Degraded, {"window", longer}},
      {false, ProtectionHealth::Off, {"note Protection is off | " + finished}},
      // protection.json still says enabled: the supervisor and the next launch would
      // bring protection back, so a Degraded agent has not finished turning off.
      {false, ProtectionHealth::Degraded, {"window", longer}},
      {false, ProtectionHealth::Protected, {"window", longer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.enabling ? "on " : "off ") + health_name(c.live));
    ToggleAgent agent;
    ASSERT_TRUE(agent.tray->claim_toggle());
    agent.await(tray_toggle(agent.tray, c.enabling, hooks_with(c.live, never_ends, 50ms)));
    EXPECT_FALSE(agent.tray->toggle_in_flight());
    EXPECT_EQ(agent.notes_and_windows(), c.seen);
    EXPECT_TRUE(has_line(CapturedLog::get().take(),
                         std::string("ERROR quessel_shell_lib::tray: tray toggle timed out; reporting live state enabling=") +
                             (c.enabling ? "true" : "false") + " health=" + health_name(c.live)));
  }
}

TEST(TrayToggle, AbandonedChangeIsCancelledAtItsNextAwait) {
  ToggleAgent agent;
  std::atomic<bool> cancelled{false};
  auto change = [&cancelled](App&, bool) -> asio::awaitable<Status> {
    struct Mark {
      std::atomic<bool>* flag;
      ~Mark() { flag->store(true); }
    } mark{&cancelled};
    co_await sleep_for(std::chrono::hours(1));
    co_return Status::success();
  };
  agent.await(tray_toggle(agent.tray, true, hooks_with(ProtectionHealth::Off, change, 50ms)));
  // The change's frame (and with it its guards) is gone by the time the task ends.
  EXPECT_TRUE(cancelled.load());
}

TEST(TrayToggle, FailureOpensTheWindowAndNotifiesTheError) {
  for (bool enabling : {true, false}) {
    ToggleAgent agent;
    auto fail = [](App&, bool) -> asio::awaitable<Status> { co_return err("proxy did not start: port <20000> in use"); };
    agent.await(tray_toggle(agent.tray, enabling, hooks_with(ProtectionHealth::Off, fail)));
    std::string title = enabling ? "Couldn't turn protection on" : "Couldn't turn protection off";
    EXPECT_EQ(agent.notes_and_windows(),
              (std::vector<std::string>{"window", "note " + title + " | proxy did not start: port <20000> in use"}));
    EXPECT_TRUE(has_line(CapturedLog::get().take(),
                         std::string("ERROR quessel_shell_lib::tray: tray toggle failed error=proxy did not start: port "
                                     "<20000> in use enabling=") +
                             (enabling ? "true" : "false")));
  }
}

TEST(TrayToggle, SuccessOnlySetsTheLiveState) {
  ToggleAgent agent;
  ASSERT_TRUE(agent.tray->claim_toggle());
  agent.await(tray_toggle(agent.tray, true, hooks_with(ProtectionHealth::Protected, succeed)));
  EXPECT_EQ(agent.seen(), (std::vector<std::string>{"status Protection: On", "toggle Turn protection off",
                                                    "toggle enabled"}));
  EXPECT_FALSE(agent.tray->toggle_in_flight());
}

TEST(TrayToggle, AChangeThatThrowsFailsAtOnceAndClearsTheInFlightFlag) {
  ToggleAgent agent;
  ASSERT_TRUE(agent.tray->claim_toggle());
  auto boom = [](App&, bool) -> asio::awaitable<Status> {
    throw std::runtime_error("boom");
    co_return Status::success();
  };
  // Well inside the limit: the failure is not mistaken for a time-out.
  auto started = std::chrono::steady_clock::now();
  agent.await(tray_toggle(agent.tray, true, hooks_with(ProtectionHealth::Off, boom, 10000ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_FALSE(agent.tray->toggle_in_flight());
  EXPECT_EQ(agent.notes_and_windows(), (std::vector<std::string>{"window", "note Couldn't turn protection on | boom"}));
  // The next click is taken.
  toggle_protection_from_tray(*agent.tray, hooks_with(ProtectionHealth::Off, succeed));
  EXPECT_TRUE(eventually([&] { return has_line(agent.seen(), "toggle enabled"); }));
}

TEST(UpdateNotification, OneTextPerOutcome) {
  using T = UpdateState::Tag;
  struct Case {
    UpdateState state;
    TrayNotification note;
  } cases[] = {
      {{T::UpToDate, ""}, {"Kestrelon is up to date", "Version " KV_TEST_VERSION}},
      {{T::Available, "0.9.0"}, {"Update available \u2014 v0.9.0", "Open Kestrelon to install it."}},
      {{T::Staged, "0.9.1"}, {"Update ready \u2014 v0.9.1", "Quit and reopen Kestrelon to apply it."}},
      {{T::Disabled, ""}, {"Update checks are turned off", "Turn them back on in Settings."}},
      {{T::DisabledByOrganisation, ""},
       {"Update checks are turned off", "Your organisation manages software updates on this device."}},
      {{T::NotEnrolled, ""}, {"Not connected yet", "Kestrelon checks for updates once this device is connected."}},
      {{T::Failed, "timed out"}, {"Couldn't check for updates", "Check your connection and try again."}},
  };
  for (const Case& c : cases) EXPECT_EQ(update_notification(c.state), c.note) << update_state_text(c.state);
}

// A device that was never connected: the check's outcome is known, so the test names
// the note the user gets.
TEST(TrayUpdateCheck, UpdatesItemShowsSettingsThenNotifiesTheOutcome) {
  ToggleAgent agent;
  agent.tray->on_menu("updates");
  std::vector<std::string> seen;
  ASSERT_TRUE(eventually([&] {
    seen = agent.seen();
    return seen.size() >= 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "window", "navigate settings",
                      "note Not connected yet | Kestrelon checks for updates once this device is connected."}));
}

}  // namespace
}  // namespace kv::shell
