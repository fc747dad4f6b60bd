// The set-up step on the headless shell against this user's ports (in a network
// namespace of its own): the tray is built before its first state, the first state is
// the live health, and the window comes up only for a device without a key.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "app/setup.h"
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
    // The launch re-arm must not start a sidecar of its own here.
    set_sidecar_location_for_tests(home.path() / "no-sidecar");
    ASSERT_TRUE(config::ensure_data_dir());
  }
  void TearDown() override {
    if (sidecar_started) process::run_hidden(kQuessel, {"stop"});
    set_sidecar_location_for_tests({});
  }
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

// A logout ends the agent by SIGTERM while "Turn protection on" waits for a slow sidecar,
// which goes on without the agent: the clean-up settles the change as Quit does, so the
// next start finds protection.json saying on while the proxy listens, whether the change
// ended within the wait or was recorded as made when the wait ran out.
TEST_F(SetUpStep, SigtermDuringATurnOnLeavesTheFlagAndTheProxyAgreeing) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    const char* start_seconds;  // the sidecar's slowed start
    std::chrono::milliseconds limit;
  } cases[] = {
      {"the change ends within the wait", "1", 30s},
      {"the wait runs out", "3", 200ms},
  };
  set_sidecar_location_for_tests(kQuessel);
  sidecar_started = true;  // stopped when the test ends
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::run_hidden(kQuessel, {"stop"});
    write(config::protection_json_path(), R"({"enabled":false})");
    testing::ScopedEnv fault("QUESSEL_FAULT", "slow-start");
    testing::ScopedEnv seconds("QUESSEL_FAULT_SECONDS", c.start_seconds);
    kv::testing::ForkedChild agent([&] {
      auto shell = platform::make_headless_shell();
      Runtime runtime(2, 2);
      App app(*shell, runtime);
      SigtermCleanup on_sigterm(runtime, [&app, &c] { clean_up_on_sigterm(app, c.limit); });
      runtime.spawn([&app]() -> asio::awaitable<void> { (void)co_await apply_protection(app, true); });
      for (;;) ::pause();
      return 0;
    });
    // The change is in flight once its sidecar runs.
    for (int i = 0; i < 600 && !testing::sidecar_child_of(agent.pid()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(testing::sidecar_child_of(agent.pid()));
    ASSERT_EQ(::kill(agent.pid(), SIGTERM), 0);
    int status = agent.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // The next start: the saved choice is on, and the sidecar let go of brings the proxy up.
    EXPECT_EQ(read_protection_flag().value(), ProtectionFlag::Enabled);
    for (int i = 0; i < 600 && !probe_proxy_port(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(probe_proxy_port());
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
