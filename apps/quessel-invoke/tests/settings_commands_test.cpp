// The settings commands end to end: quessel-invoke as a child process with its own HOME
// and its own policy file, checked on its answers and on everything it logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include "kv/testing/temp_dir.h"
#include "kv_test_paths.h"

namespace {

namespace fs = std::filesystem;

struct SettingsRun {
  int exit_code;
  std::string out;
  std::string err;
  std::string log;  // what the invocation added to the agent's log files
};

struct SettingsMachine {
  fs::path dir;
  fs::path home;
  fs::path policy_dir;
  fs::path policy;

  SettingsMachine() {
    std::string tmpl = (fs::temp_directory_path() / "kv-accept-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    home = dir / "home";
    policy_dir = dir / "etc-kestrelon";
    policy = policy_dir / "managed.json";
    fs::create_directories(home);
    fs::create_directories(policy_dir);
    ::chmod(policy_dir.c_str(), 0755);
  }
  ~SettingsMachine() { fs::remove_all(dir); }

  void write_policy(const std::string& doc, mode_t mode = 0644) {
    std::ofstream(policy, std::ios::binary) << doc;
    ::chmod(policy.c_str(), mode);
  }
  void write_config(const std::string& doc) {
    fs::create_directories(home / ".kestrelon");
    std::ofstream(home / ".kestrelon" / "config.json", std::ios::binary) << doc;
  }

  SettingsRun invoke(const std::string& command) {
    std::string cmd = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                      "' KESTRELON_MANAGED_CONFIG_PATH='" + policy.string() + "' KESTRELON_HEADLESS_LOG='" +
                      (dir / "headless.jsonl").string() + "' '" + KV_BIN_DIR + "/quessel-invoke' " + command + " >'" +
                      (dir / "out").string() + "' 2>'" + (dir / "err").string() + "'";
    std::string log_before = logs();
    int status = std::system(cmd.c_str());
    std::string log_after = logs();
    return SettingsRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, kv::testing::read_file(dir / "out"), kv::testing::read_file(dir / "err"),
                   log_after.substr(std::min(log_before.size(), log_after.size()))};
  }

  // The log files' lines, oldest file first.
  std::string logs() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / ".kestrelon" / "logs", ec)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::string all;
    for (const auto& f : files) all += kv::testing::read_file(f);
    return all;
  }
};

TEST(SettingsCommands, UnmanagedMachine) {
  SettingsMachine m;
  SettingsRun settings = m.invoke("managed_settings");
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(settings.out, "{\"settings\":[],\"problems\":[]}\n");
  EXPECT_EQ(settings.err, "");
  EXPECT_EQ(settings.log, "");  // nothing to log
  SettingsRun notice = m.invoke("disclosure_notice");
  EXPECT_EQ(notice.out, "{\"disclosure\":\"masked\",\"deployment\":\"cloud\",\"organisation_set\":false}\n");

  m.write_config(R"({"base_url":"https://engine.corp.example/api/v1"})");
  notice = m.invoke("disclosure_notice");
  EXPECT_EQ(notice.out,
            "{\"disclosure\":\"metadata_only\",\"deployment\":\"self_hosted\",\"organisation_set\":false}\n");
  EXPECT_EQ(m.invoke("managed_settings").out, "{\"settings\":[],\"problems\":[]}\n");
}

TEST(SettingsCommands, ManagedMachineShowsRowsAndProblemsButNeverTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  SettingsMachine m;
  m.write_policy(
      R"({"Engine_URL":" https://e.corp.example/api/v1 ","enrolment_token":"s3cr3t","EngineURL":"x",)"
      R"("disclosure":"  ","updater_enabled":0})");
  const std::string L = m.policy.string();
  SettingsRun settings = m.invoke("managed_settings");
  EXPECT_EQ(settings.exit_code, 0) << settings.err;
  EXPECT_EQ(settings.out,
            R"({"settings":[{"key":"engine_url","label":"Engine URL","value":"https://e.corp.example/api/v1"},)"
            R"({"key":"enrolment_token","label":"Enrolment token","value":"Provided"},)"
            R"({"key":"updater_enabled","label":"Software updates","value":"Off"}],)"
            R"("problems":["unknown key `EngineURL` in )" + L + R"(; ignored","`disclosure` in )" + L +
                R"( is empty; ignored"]})" "\n");
  // One warn line per problem.
  EXPECT_NE(settings.log.find("WARN quessel_shell_lib::managed_settings: managed configuration problem=\"unknown key "
                              "`EngineURL`"),
            std::string::npos)
      << settings.log;
  EXPECT_NE(settings.log.find("problem=\"`disclosure` in " + L + " is empty; ignored\""), std::string::npos);

  SettingsRun notice = m.invoke("disclosure_notice");
  SettingsRun status = m.invoke("protection_status");
  EXPECT_EQ(notice.out, "{\"disclosure\":\"metadata_only\",\"deployment\":\"self_hosted\",\"organisation_set\":false}\n");
  EXPECT_NE(status.out.find("\"managed_enrolment\":true"), std::string::npos) << status.out;
  for (const SettingsRun* r : {&settings, &notice, &status}) {
    EXPECT_EQ(r->out.find("s3cr3t"), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("s3cr3t"), std::string::npos) << r->err;
    EXPECT_EQ(r->log.find("s3cr3t"), std::string::npos) << r->log;
  }
  EXPECT_EQ(kv::testing::read_file(m.dir / "headless.jsonl").find("s3cr3t"), std::string::npos);
}

TEST(SettingsCommands, PolicyThatOthersCanWriteIsNotApplied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  SettingsMachine m;
  m.write_policy(R"({"engine_url":"https://e.corp.example/api/v1","disclosure":"masked"})", 0646);
  SettingsRun settings = m.invoke("managed_settings");
  EXPECT_EQ(settings.out, "{\"settings\":[],\"problems\":[\"managed configuration at " + m.policy.string() +
                              " could not be read (file writable by group or others); none of it was applied\"]}\n");
  EXPECT_EQ(m.invoke("disclosure_notice").out,
            "{\"disclosure\":\"masked\",\"deployment\":\"cloud\",\"organisation_set\":false}\n");

  ::chmod(m.policy.c_str(), 0644);
  ::chmod(m.policy_dir.c_str(), 0777);
  settings = m.invoke("managed_settings");
  EXPECT_NE(settings.out.find("could not be read (folder writable by group or others)"), std::string::npos)
      << settings.out;
}

TEST(SettingsCommands, ProtectionStatusMembersInOrder) {
  SettingsMachine m;
  SettingsRun status = m.invoke("protection_status");
  EXPECT_EQ(status.exit_code, 0) << status.err;
  // Whether protection is on and the proxy answers depends on this user's ports; the
  // rest follows the fresh HOME.
  EXPECT_TRUE(std::regex_match(status.out, std::regex(R"(\{"enabled":(true|false),"running":(true|false),)"
                                                      R"("configured":false,"managed_enrolment":false,)"
                                                      R"("starts_at_login":false\}\n)")))
      << status.out;
}

}  // namespace
