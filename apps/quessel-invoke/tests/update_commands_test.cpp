// The update commands end to end: quessel-invoke as a child process with its own HOME,
// the stand-in Engine over TLS and a release signed at test time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kv/fleet/testing/release_signing.h"
#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/testing/temp_dir.h"
#include "kv_test_paths.h"

namespace {

namespace fs = std::filesystem;
namespace ft = kv::fleet::testing;

struct UpdateRun {
  int exit_code;
  std::string out;
  std::string err;
};

struct UpdateMachine : ::testing::Test {
  kv::testing::TempDir dir;
  fs::path home = dir.path / "home";
  fs::path record = dir.path / "installer-ran.txt";
  ft::StandInEngine engine{ft::StandInEngine::Tls::On};
  const std::string release_path = "/agent/update/stable/linux/x86_64/0.8.2";

  void SetUp() override {
    fs::create_directories(home / ".kestrelon");
    std::ofstream(home / ".kestrelon" / "config.json")
        << nlohmann::json{{"base_url", engine.base_url()}, {"api_key", "dk_live"}}.dump();
    fs::path inst = dir.path / "installer.src";
    ft::write_installer(inst, record);
    std::string sig = ft::sign_file(inst, ft::test_secret_key(), "version:0.9.0");
    engine.answer("GET", "/dl/installer", ft::Answer(200, kv::testing::read_file(inst)).type("application/octet-stream"));
    engine.answer("GET", release_path,
                  ft::Answer(200, nlohmann::json{{"version", "0.9.0"},
                                                 {"notes", nullptr},
                                                 {"pub_date", "2025-01-02T03:04:05Z"},
                                                 {"url", engine.origin() + "/dl/installer"},
                                                 {"signature", ft::base64(sig)}}
                                      .dump()));
  }

  UpdateRun invoke(const std::string& command) {
    std::string cmd = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                      "' KESTRELON_MANAGED_CONFIG_PATH='" + (dir.path / "none.json").string() +
                      "' KESTRELON_HEADLESS_LOG='" + (dir.path / "headless.jsonl").string() +
                      "' KESTRELON_TEST_CA_FILE='" + engine.ca_file().string() + "' KESTRELON_UPDATE_PUBLIC_KEY='" +
                      ft::test_public_key() + "' KESTRELON_LATEST_MANIFEST_URL='" + engine.origin() +
                      "/latest.json' '" KV_BIN_DIR "/quessel-invoke' " + command + " >'" +
                      (dir.path / "out").string() + "' 2>'" + (dir.path / "err").string() + "'";
    int status = std::system(cmd.c_str());
    return UpdateRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, kv::testing::read_file(dir.path / "out"),
                   kv::testing::read_file(dir.path / "err")};
  }
  std::string headless() { return kv::testing::read_file(dir.path / "headless.jsonl"); }
  std::string log_text() {
    std::string all;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(home / ".kestrelon" / "logs", ec)) all += kv::testing::read_file(e.path());
    return all;
  }
};

TEST_F(UpdateMachine, NotifyThenInstallUpdateRestartsIntoTheNewVersion) {
  std::ofstream(home / ".kestrelon" / "update.json") << R"({"mode":"notify"})";
  UpdateRun checked = invoke("check_now");
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "null\n");
  EXPECT_NE(headless().find(R"("event":"update-available","payload":{"version":"0.9.0","current_version":"0.8.2",)"
                            R"("notes":null,"pub_date":"2025-01-02 3:04:05.0 +00:00:00"})"),
            std::string::npos)
      << headless();
  EXPECT_FALSE(fs::exists(record));

  UpdateRun installed = invoke("install_update");
  EXPECT_EQ(installed.exit_code, 0) << installed.err;
  EXPECT_EQ(installed.out, "");
  EXPECT_EQ(kv::testing::read_file(record), "--install-dir " KV_BIN_DIR "\n");
  EXPECT_NE(headless().find(R"({"kind":"restart","program":")" KV_BIN_DIR R"(/quessel-invoke"})"), std::string::npos)
      << headless();
  for (auto& e : fs::directory_iterator(home / ".kestrelon")) EXPECT_EQ(e.path().filename().string().rfind("update-", 0), std::string::npos);
}

TEST_F(UpdateMachine, AutomaticCheckNowStagesAndLogs) {
  UpdateRun checked = invoke("check_now");
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
  EXPECT_EQ(checked.out, "null\n");
  EXPECT_EQ(kv::testing::read_file(record), "--install-dir " KV_BIN_DIR "\n");
  EXPECT_NE(headless().find(R"("event":"update-staged","payload":{"version":"0.9.0"})"), std::string::npos);
  EXPECT_EQ(headless().find("update-available"), std::string::npos);
  EXPECT_NE(log_text().find("INFO quessel_shell_lib::updater: update staged - relaunch to apply version=\"0.9.0\""),
            std::string::npos)
      << log_text();
}

TEST_F(UpdateMachine, RelaunchRecordsTheRestartAndEnds) {
  UpdateRun r = invoke("relaunch");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(headless(), "{\"kind\":\"restart\",\"program\":\"" KV_BIN_DIR "/quessel-invoke\"}\n");
}

TEST_F(UpdateMachine, UnknownModeIsRefusedAndUpdateJsonUntouched) {
  UpdateRun r = invoke("set_update_settings '{\"mode\":\"sometimes\",\"channel\":\"beta\"}'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("unknown variant `sometimes`"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(home / ".kestrelon" / "update.json"));
  UpdateRun view = invoke("get_update_settings");
  EXPECT_EQ(view.out, R"({"mode":"automatic","channel":"stable","current_version":"0.8.2","last_check":null,)"
                      R"("managed":false,"mode_locked":false,"channel_locked":false})" "\n");
  EXPECT_TRUE(fs::exists(home / ".kestrelon" / "update.json"));
}

}  // namespace

namespace {

// The agent itself: enrolled, a release offered, the installer runs soon after start
// (the update task's first check runs at once).
TEST_F(UpdateMachine, AgentInstallsAnOfferedReleaseSoonAfterStart) {
  std::string cmd = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                    "' KESTRELON_MANAGED_CONFIG_PATH='" + (dir.path / "none.json").string() +
                    "' KESTRELON_TEST_CA_FILE='" + engine.ca_file().string() + "' KESTRELON_UPDATE_PUBLIC_KEY='" +
                    ft::test_public_key() + "' KESTRELON_LATEST_MANIFEST_URL='" + engine.origin() +
                    "/latest.json' bash '" KV_SOURCE_DIR "/apps/quessel-invoke/tests/agent_update_start.sh' '" KV_BIN_DIR
                    "' '" + record.string() + "' >'" + (dir.path / "script.out").string() + "' 2>&1";
  int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << kv::testing::read_file(dir.path / "script.out");
  EXPECT_EQ(kv::testing::read_file(record), "--install-dir " KV_BIN_DIR "\n");
}

}  // namespace
