// The set-up step on the headless shell against this user's ports (in a network
// namespace of its own): the tray is built before its first state, the first state is
// the live health, and the window comes up only for a device without a key. Also the
// agent's end by a signal in the middle of a protection change.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

#include "app/setup.h"
#include "desktop/tray.h"
#include "desktop/tray_icons.h"
#include "kv/config/paths.h"
#include "kv/platform/headless.h"
#include "kv/process.h"
#include "kv/testing/forked_child.h"
#include "kv/testing/private_network.h"
#include "core/termination.h"
#include "protection/protection.h"
#include "testing/forwarding_shell.h"
#include "testing/test_support.h"
#include "kv_test_paths.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Before main, while the process has one thread.
const bool kPrivateNetwork = kv::testing::enter_private_network();

const fs::path kQuessel = fs::path(KV_BIN_DIR) / "quessel";

std::size_t build_icon_bytes(bool is_protected) {
  std::size_t n = 0;
  for (const TrayIconImage& image : tray_icon_images(is_protected)) n += image.png.size();
  return n;
}

// What the user saw, in order: the tray's build, its status line and image, the window.
std::vector<std::string> seen(const testing::TempHome& home) {
  std::vector<std::string> out;
  for (json& r : home.recorded()) {
    if (r["kind"] == "tray" && r.contains("built")) out.push_back("built " + r["tooltip"].get<std::string>());
    if (r["kind"] == "tray" && r.value("item", "") == "status") out.push_back(r["text"].get<std::string>());
    if (r["kind"] == "tray" && r.contains("icon_bytes")) {
      out.push_back(r["icon_bytes"] == build_icon_bytes(true) ? "icon protected" : "icon not protected");
    }
    if (r["kind"] == "event" && r["event"] == "window-visibility") out.push_back("window");
  }
  return out;
}

struct SetUpStep : ::testing::Test {
  testing::TempHome home;
  testing::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (home.path() / ".config").string()};
  testing::ScopedEnv gsettings{"GSETTINGS_BACKEND", "keyfile"};
  testing::ScopedEnv fault{"QUESSEL_FAULT", nullptr};
  void SetUp() override {
    (void)kPrivateNetwork;
    ASSERT_TRUE(config::ensure_data_dir());
  }
  void TearDown() override {
    if (sidecar_started) process::run_hidden(kQuessel, {"stop"});
  }
  // Where an App of this test looks for the sidecar: by default nowhere, so that the
  // launch re-arm does not start one of its own here.
  fs::path sidecar = home.path() / "no-sidecar";
  void place_sidecar(App& app) { protection_switch(app)->set_sidecar_location(sidecar); }
  void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }
  bool sidecar_started = false;
  void start_sidecar() {
    auto started = process::run_hidden(kQuessel, {"start", "--yes"});
    ASSERT_TRUE(started.success) << started.output;
    sidecar_started = true;
  }
};

TEST_F(SetUpStep, FirstStateIsTheLiveHealthAndTheWindowOnlyWithoutAKey) {
  struct Case {
    const char* name;
    const char* protection;  // nullptr: no protection.json
    bool sidecar;
    bool key;
    std::vector<std::string> seen;
  } cases[] = {
      {"first start", nullptr, false, false,
       {"built Kestrelon Vantle", "Protection: Off", "icon not protected", "window"}},
      {"connected, off", R"({"enabled":false})", false, true,
       {"built Kestrelon Vantle", "Protection: Off", "icon not protected"}},
      {"enabled, nothing listening", R"({"enabled":true})", false, true,
       {"built Kestrelon Vantle", "Protection: Not working", "icon not protected"}},
      // The first call sets the protected image although the tray was built with it.
      {"enabled and running", R"({"enabled":true})", true, true,
       {"built Kestrelon Vantle", "Protection: On", "icon protected"}},
      {"no flag, a proxy answers", nullptr, true, true,
       {"built Kestrelon Vantle", "Protection: Off", "icon not protected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(home.path() / "headless.jsonl");
    fs::remove(config::protection_json_path());
    fs::remove(config::data_dir() / "config.json");
    if (c.protection) write(config::protection_json_path(), c.protection);
    if (c.key) write(config::data_dir() / "config.json", R"({"api_key":"kt_device_key"})");
    if (c.sidecar && !sidecar_started) start_sidecar();
    if (!c.sidecar && sidecar_started) {
      process::run_hidden(kQuessel, {"stop"});
      sidecar_started = false;
    }
    auto shell = platform::make_headless_shell();
    Runtime runtime(2, 2);
    App app(*shell, runtime);
    place_sidecar(app);
    ASSERT_TRUE(setup_app(app).ok());
    // Only what set-up itself did: the tasks it started act later.
    std::vector<std::string> got = seen(home);
    bool window = std::find(got.begin(), got.end(), "window") != got.end();
    got.resize(std::min(got.size(), c.seen.size()));
    EXPECT_EQ(got, c.seen);
    EXPECT_EQ(window, !c.key);
    runtime.stop();
  }
}

// A session's end stops the agent while protection is being changed by a slow sidecar,
// which goes on without the agent: a logout sends SIGTERM and, 10 ms later, SIGHUP; a
// terminal's end sends SIGHUP, its Ctrl-C SIGINT. The agent settles the change as Quit
// does and ends by the first signal, so the next start finds protection.json, the proxy
// and the tray agreeing, whether the change ended within the wait or was recorded as
// made when the wait ran out.
TEST_F(SetUpStep, ASignalDuringAChangeLeavesTheFlagTheProxyAndTheTrayAgreeing) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool enable;               // a turn-on, or a turn-off
    std::vector<int> signals;  // each once the agent took the one before
    bool within_wait;          // else the wait runs out
  } cases[] = {
      {"SIGTERM, turn-on ends within the wait", true, {SIGTERM}, true},
      {"SIGTERM, turn-on outlasts the wait", true, {SIGTERM}, false},
      {"a logout, turn-on ends within the wait", true, {SIGTERM, SIGHUP}, true},
      {"a logout, turn-on outlasts the wait", true, {SIGTERM, SIGHUP}, false},
      {"a logout, turn-off ends within the wait", false, {SIGTERM, SIGHUP}, true},
      {"a logout, turn-off outlasts the wait", false, {SIGTERM, SIGHUP}, false},
      {"SIGHUP, turn-on", true, {SIGHUP}, true},
      {"SIGINT, turn-on", true, {SIGINT}, true},
  };
  sidecar = kQuessel;
  sidecar_started = true;  // stopped when the test ends
  const fs::path lock_path = config::data_dir() / "quessel.lock";
  auto icon_removed = [this] {
    for (json& r : home.recorded()) {
      if (r["kind"] == "tray" && r.value("removed", false)) return true;
    }
    return false;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::run_hidden(kQuessel, {"stop"});
    fs::remove(home.path() / "headless.jsonl");
    if (c.enable) {
      write(config::protection_json_path(), R"({"enabled":false})");
    } else {
      start_sidecar();
      write(config::protection_json_path(), R"({"enabled":true})");
    }
    const std::chrono::milliseconds limit = c.within_wait ? 30s : 200ms;
    // A turn-on is slowed by the sidecar's start; a turn-off waits for the sidecar's lock,
    // which this test holds (the agent closes its copy, so the lock stays the test's).
    int lock = -1;
    if (!c.enable) {
      lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    auto let_go_of_lock = [&lock] {
      if (lock >= 0) ::close(lock);
      lock = -1;
    };
    {
      testing::ScopedEnv fault("QUESSEL_FAULT", c.enable ? "slow-start" : nullptr);
      testing::ScopedEnv seconds("QUESSEL_FAULT_SECONDS", c.within_wait ? "1" : "3");
      kv::testing::ForkedChild agent([&] {
        if (lock >= 0) ::close(lock);
        auto shell = platform::make_headless_shell();
        Runtime runtime(2, 2);
        App app(*shell, runtime);
        place_sidecar(app);
        Termination ending(runtime, [&app, limit] { clean_up_before_ending(app, limit); });
        if (!build_tray(app)) return 3;
        runtime.spawn([&app, &c]() -> asio::awaitable<void> { (void)co_await apply_protection(app, c.enable); });
        for (;;) ::pause();
        return 0;
      });
      // The change is in flight once its sidecar runs.
      for (int i = 0; i < 600 && !testing::sidecar_child_of(agent.pid()); ++i) std::this_thread::sleep_for(10ms);
      ASSERT_TRUE(testing::sidecar_child_of(agent.pid()));
      // The session's stop: one signal, then the next a few milliseconds later. The next
      // goes once the agent has taken the first (its clean-up takes the icon off first):
      // two signals pending at once reach a process lowest number first, SIGHUP before
      // SIGTERM, and the agent cannot tell which was sent first.
      for (std::size_t i = 0; i < c.signals.size(); ++i) {
        if (i > 0) {
          for (int n = 0; n < 3000 && !icon_removed(); ++n) std::this_thread::sleep_for(10ms);
          ASSERT_TRUE(icon_removed());
        }
        ASSERT_EQ(::kill(agent.pid(), c.signals[i]), 0);
      }
      if (c.within_wait) let_go_of_lock();
      int status = agent.wait();
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signals[0]) << status;
    }
    let_go_of_lock();
    EXPECT_TRUE(icon_removed());

    // The sidecar let go of finishes the change.
    for (int i = 0; i < 600 && probe_proxy_port() != c.enable; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(probe_proxy_port(), c.enable);
    // The next start: the saved choice is the change, the tray says so, and the proxy is
    // left as it is (a re-arm that finds it running, or nothing to stop).
    EXPECT_EQ(read_protection_flag().value(), c.enable ? ProtectionFlag::Enabled : ProtectionFlag::Disabled);
    fs::remove(home.path() / "headless.jsonl");
    testing::CapturedLog::get().take();
    auto shell = platform::make_headless_shell();
    Runtime runtime(2, 2);
    App app(*shell, runtime);
    place_sidecar(app);
    ASSERT_TRUE(setup_app(app).ok());
    std::vector<std::string> got = seen(home);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1], c.enable ? "Protection: On" : "Protection: Off");
    if (c.enable) {
      auto rearmed = [] {
        for (const std::string& line : testing::CapturedLog::get().take())
          if (line.find("re-armed protection from persisted flag") != std::string::npos) return true;
        return false;
      };
      bool done = false;
      for (int i = 0; i < 200 && !(done = rearmed()); ++i) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(done);
    }
    EXPECT_EQ(probe_proxy_port(), c.enable);
    runtime.stop();
  }
}

class RefusingShell : public testing::ForwardingShell {
 public:
  using ForwardingShell::ForwardingShell;
  Result<platform::Tray*> build_tray(platform::TraySpec, platform::TrayHandlers) override {
    return err("the session bus refused the tray icon's name");
  }
};

TEST_F(SetUpStep, ATrayThatCannotBeBuiltEndsTheStepAfterTheSupervisorStarted) {
  auto headless = platform::make_headless_shell();
  RefusingShell shell(*headless);
  Runtime runtime(2, 2);
  App app(shell, runtime);
  place_sidecar(app);
  testing::CapturedLog::get().take();
  Status s = setup_app(app);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "the session bus refused the tray icon's name");
  // A tray that was not built shows nothing; nothing after the tray ran.
  EXPECT_EQ(app.health_display(), nullptr);
  EXPECT_TRUE(seen(home).empty());
  bool rearm_decided = false;
  for (const auto& l : testing::CapturedLog::get().take()) {
    rearm_decided |= l.find("not re-arming: no persisted protection flag") != std::string::npos;
  }
  EXPECT_TRUE(rearm_decided);
  runtime.stop();
}

}  // namespace
}  // namespace kv::shell
