#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include "app/disclosure_notice.h"
#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "testing/test_support.h"
#include "app/managed_settings.h"

// Designated initialisers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using config::Config;
using config::ManagedConfiguration;

std::string view_json(const ManagedConfiguration& m, const Config& c = {}) {
  return serialize_managed_settings(managed_settings_view(m, config::resolve_settings(m, c))).dump();
}

std::string notice_json(const ManagedConfiguration& m, const Config& c = {}) {
  return serialize_disclosure_notice(disclosure_notice_for(config::resolve_settings(m, c))).dump();
}

TEST(ManagedSettingsView, RowsOfTheLockedSettingsInTheirOrder) {
  struct Case {
    const char* what;
    ManagedConfiguration managed;
    std::string want;
  } cases[] = {
      {"unmanaged", {}, R"({"settings":[],"problems":[]})"},
      {"Engine URL only; the dashboard it locks has no row",
       {.engine_url = "https://e.corp.example/api/v1"},
       R"({"settings":[{"key":"engine_url","label":"Engine URL","value":"https://e.corp.example/api/v1"}],"problems":[]})"},
      {"user information is never shown",
       {.engine_url = "https://svc:s3cr3t@e.corp.example/api/v1", .update_url = "https://u:s3cr3t@up.example/x"},
       R"({"settings":[{"key":"engine_url","label":"Engine URL","value":"https://e.corp.example/api/v1"},)"
       R"({"key":"update_url","label":"Update server","value":"https://up.example/x"}],"problems":[]})"},
      {"token shown as provided",
       {.enrolment_token = "s3cr3t"},
       R"({"settings":[{"key":"enrolment_token","label":"Enrolment token","value":"Provided"}],"problems":[]})"},
      {"updates off",
       {.updater_enabled = "0"},
       R"({"settings":[{"key":"updater_enabled","label":"Software updates","value":"Off"}],"problems":[]})"},
      {"updates on",
       {.updater_enabled = "yes"},
       R"({"settings":[{"key":"updater_enabled","label":"Software updates","value":"On"}],"problems":[]})"},
      {"invalid disclosure locks triage too",
       {.disclosure = "full"},
       R"({"settings":[{"key":"disclosure","label":"Disclosure","value":"metadata_only"},)"
       R"({"key":"triage_setting","label":"Triage setting","value":"local"}],"problems":[]})"},
      {"masked alone",
       {.disclosure = "masked"},
       R"({"settings":[{"key":"disclosure","label":"Disclosure","value":"masked"}],"problems":[]})"},
      {"anything but hold allows",
       {.on_engine_unreachable = "block"},
       R"({"settings":[{"key":"on_engine_unreachable","label":"When the Engine is unreachable","value":"allow"}],"problems":[]})"},
      {"problems beside rows",
       {.problems = {"p1", "p2"}, .on_engine_unreachable = "Hold", .triage_setting = "hybrid"},
       R"({"settings":[{"key":"on_engine_unreachable","label":"When the Engine is unreachable","value":"hold"},)"
       R"({"key":"triage_setting","label":"Triage setting","value":"escalate"}],"problems":["p1","p2"]})"},
  };
  for (auto& c : cases) EXPECT_EQ(view_json(c.managed), c.want) << c.what;
}

TEST(DisclosureNotice, FollowsTheEngineAndTheOrganisation) {
  const Config custom{.base_url = "https://engine.corp.example/api/v1"};
  const Config loopback{.base_url = "http://localhost:8000/api/v1"};
  EXPECT_EQ(notice_json({}), R"({"disclosure":"masked","deployment":"cloud","organisation_set":false})");
  EXPECT_EQ(notice_json({}, custom), R"({"disclosure":"metadata_only","deployment":"self_hosted","organisation_set":false})");
  EXPECT_EQ(notice_json({}, loopback), R"({"disclosure":"masked","deployment":"cloud","organisation_set":false})");
  EXPECT_EQ(notice_json({.disclosure = "nonsense"}),
            R"({"disclosure":"metadata_only","deployment":"cloud","organisation_set":true})");
  EXPECT_EQ(notice_json({.disclosure = "masked"}, custom),
            R"({"disclosure":"masked","deployment":"self_hosted","organisation_set":true})");
}

TEST(ManagedSettingsView, ReadsThePolicyAndLogsEachProblemOnEveryCall) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  testing::CapturedLog::get().take();
  kv::testing::TempHome home;
  fs::path policy = home.path / "managed.json";
  kv::testing::ScopedEnv policy_path("KESTRELON_MANAGED_CONFIG_PATH", policy.string());
  std::ofstream(policy) << R"({"enrolment_token":"s3cr3t","EngineURL":"x","disclosure":"  "})";
  const std::string L = policy.string();

  for (int call = 0; call < 2; ++call) {
    ManagedSettingsView view = locked_settings();
    std::string answer = serialize_managed_settings(view).dump();
    EXPECT_EQ(answer, R"({"settings":[{"key":"enrolment_token","label":"Enrolment token","value":"Provided"}],)"
                      R"("problems":["unknown key `EngineURL` in )" + L + R"(; ignored","`disclosure` in )" + L +
                          R"( is empty; ignored"]})");
  }
  EXPECT_EQ(serialize_disclosure_notice(build_disclosure_notice()).dump(),
            R"({"disclosure":"masked","deployment":"cloud","organisation_set":false})");
  std::vector<std::string> lines = testing::CapturedLog::get().take();
  ASSERT_EQ(lines.size(), 4u);  // two problems, twice; the notice logs nothing
  EXPECT_NE(lines[0].find(" WARN quessel_shell_lib::managed_settings: managed configuration problem=\"unknown key "
                          "`EngineURL` in " + L + "; ignored\""),
            std::string::npos)
      << lines[0];
  for (auto& line : lines) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
}

}  // namespace
}  // namespace kv::shell
