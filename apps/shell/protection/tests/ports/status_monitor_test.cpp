// The status monitor's real look (listener probe, protection flag) against the stand-in
// sidecar on this user's ports: the PAC server stops and comes back.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <stdlib.h>
#include <thread>

#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/platform/headless.h"
#include "kv/process.h"
#include "kv/testing/private_network.h"
#include "protection/protection.h"
#include "protection/status.h"
#include "protection/supervisor.h"
#include "testing/test_support.h"
#include "kv_test_paths.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the process has one thread, so that every later thread and child
// shares the namespace.
const bool kMonitorNetwork = kv::testing::enter_private_network();

const fs::path kMonitorQuessel = fs::path(KV_BIN_DIR) / "quessel";

std::vector<nlohmann::json> recorded(const fs::path& file, const std::string& kind) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto j = nlohmann::json::parse(line);
    if (j.value("kind", "") == kind) out.push_back(j);
  }
  return out;
}

// Protection on with the stand-in sidecar's servers up, a recording display, and the
// monitor's real look (probe_listeners, then the flag) taken one turn at a time.
class WithSidecar : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kMonitorNetwork;
    protection_switch(app_)->set_sidecar_location(kMonitorQuessel);
    display_ = testing::RecordingDisplay::install(app_);
    ASSERT_TRUE(config::ensure_data_dir());
    std::ofstream(config::protection_json_path()) << R"({"enabled":true})";
    auto started = process::run_hidden(kMonitorQuessel, {"start", "--yes"});
    ASSERT_TRUE(started.success) << started.output;
  }
  void TearDown() override {
    fault_.set(nullptr);
    fault_seconds_.set(nullptr);
    process::run_hidden(kMonitorQuessel, {"stop"});
    runtime_.stop();
  }
  void turn() { asio::co_spawn(runtime_.io(), status_turn(app_, real_, previous_), asio::use_future).get(); }
  // The health the tray would show now.
  std::string status_line() {
    std::vector<std::string> shown = display_->shown();
    return shown.empty() ? "" : shown.back();
  }
  fs::path record() const { return home_.path() / "headless.jsonl"; }

  testing::TempHome home_;  // HOME and the headless record file
  testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (home_.path() / ".config").string()};
  testing::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "keyfile"};
  testing::ScopedEnv fault_{"QUESSEL_FAULT", nullptr};
  testing::ScopedEnv fault_seconds_{"QUESSEL_FAULT_SECONDS", nullptr};
  std::unique_ptr<platform::Shell> shell_ = platform::make_headless_shell();
  Runtime runtime_{2, 4};
  App app_{*shell_, runtime_};
  std::optional<ProtectionHealth> previous_;
  std::shared_ptr<testing::RecordingDisplay> display_;
  StatusMonitorHooks real_;
};

TEST_F(WithSidecar, PacServerStopsAndComesBack) {
  turn();
  ASSERT_EQ(previous_, ProtectionHealth::Protected);
  EXPECT_EQ(status_line(), "Protected");

  // The sidecar's fault switch takes only the PAC server down.
  const fs::path fault = config::data_dir() / "quessel-fault";
  std::ofstream(fault) << "pac-dies\n";
  for (int i = 0; i < 400 && intercept::probe_listeners().pac_serving; ++i) std::this_thread::sleep_for(25ms);
  fs::remove(fault);
  turn();
  turn();
  auto notes = recorded(record(), "notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Kestrelon stopped protecting you");
  EXPECT_EQ(notes[0]["body"],
            "The PAC server stopped, so your AI apps are connecting directly and nothing is being checked.");
  EXPECT_EQ(status_line(), "Degraded");

  auto started = process::run_hidden(kMonitorQuessel, {"start", "--yes"});
  ASSERT_TRUE(started.success) << started.output;
  turn();
  notes = recorded(record(), "notification");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["title"], "Kestrelon is protecting you again");
  EXPECT_EQ(notes[1]["body"], "Your AI apps are being checked.");
  EXPECT_EQ(status_line(), "Protected");
}

// The proxy dies and the supervisor's restart is slow: the monitor goes on looking
// while the supervisor works, shows the proxy down and says so once, and says once that
// protection is back when the restart has brought the proxy up.
TEST_F(WithSidecar, ShowsTheHealthWhileTheSupervisorRestartsTheProxy) {
  turn();
  ASSERT_EQ(previous_, ProtectionHealth::Protected);

  const fs::path fault = config::data_dir() / "quessel-fault";
  std::ofstream(fault) << "proxy-dies\n";
  for (int i = 0; i < 400 && intercept::probe_listeners().proxy_listening; ++i) std::this_thread::sleep_for(25ms);
  fs::remove(fault);
  ASSERT_FALSE(intercept::probe_listeners().proxy_listening);

  // The supervisor's restart: its sidecar takes 3 s before it starts the proxy.
  fault_.set("slow-start");
  fault_seconds_.set("3");
  SupervisorHooks hooks = default_supervisor_hooks();
  SupervisorMemory memory;
  auto restart = asio::co_spawn(runtime_.io(), supervisor_turn(app_, hooks, memory), asio::use_future);
  for (int i = 0; i < 200 && supervisor_state(app_).kind != SupervisorState::Kind::Retrying; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(supervisor_state(app_).kind, SupervisorState::Kind::Retrying);
  turn();
  turn();
  EXPECT_EQ(restart.wait_for(0ms), std::future_status::timeout) << "the restart was not slow enough to look during";
  EXPECT_EQ(previous_, ProtectionHealth::Degraded);
  EXPECT_EQ(status_line(), "Degraded");
  auto notes = recorded(record(), "notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Kestrelon stopped protecting you");
  EXPECT_EQ(notes[0]["body"], "The inspection proxy stopped, so your AI apps are not being checked.");

  restart.get();
  EXPECT_EQ(supervisor_state(app_).kind, SupervisorState::Kind::Quiet);
  turn();
  turn();
  EXPECT_EQ(status_line(), "Protected");
  notes = recorded(record(), "notification");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[1]["title"], "Kestrelon is protecting you again");
  EXPECT_EQ(notes[1]["body"], "Your AI apps are being checked.");
}

}  // namespace
}  // namespace kv::shell
