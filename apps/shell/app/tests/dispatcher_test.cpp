#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "app/dispatcher.h"
#include "core/app.h"
#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/fleet/update_client.h"
#include "kv/platform/headless.h"
#include "kv_test_paths.h"
#include "protection/protection.h"
#include "protection/state.h"
#include "testing/forwarding_shell.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;

class RefusingRestartShell : public testing::ForwardingShell {
 public:
  using ForwardingShell::ForwardingShell;
  Status restart(const fs::path&, const std::vector<std::string>&) override { return err("no restart here"); }
};

struct Harness {
  testing::TempHome home;
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{2, 4};
  App app{*shell, runtime};
  // The event loop, as the agent runs it: some commands read the window's state there.
  std::thread loop{[this] { shell->run({}); }};

  ~Harness() {
    shell->quit(0);
    loop.join();
    runtime.stop();
  }

  // Dispatches one command and waits for its answer; nullopt when not handled.
  std::optional<Result<json>> call(std::string name, json args = json::object()) {
    std::promise<Result<json>> done;
    platform::Invocation inv;
    inv.name = std::move(name);
    inv.args = std::move(args);
    inv.window = "main";
    inv.respond = [&](Result<json> r) { done.set_value(std::move(r)); };
    if (!invoke_handler(app, inv)) return std::nullopt;
    return done.get_future().get();
  }
};

TEST(Dispatcher, NamesOutsideTheTableAreNotHandled) {
  Harness h;
  for (const char* name : {"State", "state ", "", "relaunch2", "stat"}) {
    EXPECT_FALSE(h.call(name).has_value()) << name;
  }
  EXPECT_EQ(command_not_found("State"), "Command State not found");
}

TEST(Dispatcher, ArgumentErrorsStopTheWork) {
  Harness h;
  struct Case {
    const char* name;
    json args;
    const char* expected;
  } cases[] = {
      {"set_protection", json{{"enabled", "true"}},
       "invalid args `enabled` for command `set_protection`: invalid type: string \"true\", expected a boolean"},
      {"set_protection", json::object(),
       "invalid args `enabled` for command `set_protection`: command set_protection missing required key enabled"},
      {"set_tool_monitored", json{{"name", "ChatGPT"}},
       "invalid args `monitored` for command `set_tool_monitored`: command set_tool_monitored missing required key "
       "monitored"},
      {"set_tool_monitored", json{{"name", 3}, {"monitored", true}},
       "invalid args `name` for command `set_tool_monitored`: invalid type: number 3, expected a string"},
  };
  for (auto& c : cases) {
    auto answer = h.call(c.name, c.args);
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok()) << c.name;
    EXPECT_EQ(answer->error(), c.expected);
  }
}

TEST(Dispatcher, RemovalCommandsAnswerNullAndTheRefusal) {
  Harness h;
  for (int i = 0; i < 2; ++i) {
    auto offer = h.call("removal_offer");
    ASSERT_TRUE(offer && offer->ok());
    EXPECT_TRUE((*offer)->is_null());
    auto removal = h.call("remove_kestrelon");
    ASSERT_TRUE(removal && !removal->ok());
    EXPECT_EQ(removal->error(),
              "removing Kestrelon from inside the app is not offered here \u2014 on this platform, uninstall it the way "
              "you installed it");
  }
}

// Every command in the table reaches its own handler: each row names what that handler,
// and no other, answers. The first rows run on a device that was never connected (the
// connect row through the organisation's enrolment against an Engine that is not
// there, so it fails at once); the device and update rows on a device connected to a
// stand-in Engine, where each of them asks for something of its own and answers it
// (sign-out last). A handler dropped from the table, or wired to another command's
// work, fails its row.
TEST(Dispatcher, EachCommandReachesItsHandler) {
  Harness h;
  using fleet::testing::Answer;
  fleet::testing::StandInEngine engine{fleet::testing::StandInEngine::Tls::On};
  testing::ScopedEnv ca_file{"KESTRELON_TEST_CA_FILE", engine.ca_file().c_str()};
  testing::ScopedEnv manifest_url{"KESTRELON_LATEST_MANIFEST_URL", engine.origin() + "/latest.json"};
  engine.answer("GET", "/api/v1/fleet/identity",
                Answer(200, R"({"device_id":"d1","device_name":"pc","organization_id":"o1","identity_verified":true})"));
  engine.answer("GET", "/api/v1/fleet/devices", Answer(200, R"({"devices":[{"id":"2","name":"pc","platform":"linux",)"
                                                         R"("last_seen_at":"2026-01-01T00:00:00Z","end_user_id":"al@x.test"}]})"));
  engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(204));
  // The update rows come after set_update_settings chose the beta channel.
  engine.answer("GET", std::string("/agent/update/beta/linux/") + fleet::build_arch() + "/" + KV_TEST_VERSION, Answer(204, ""));
  const fs::path policy = h.home.path() / "policy" / "managed.json";
  fs::create_directories(policy.parent_path());
  std::ofstream(policy) << R"({"engine_url":"http://127.0.0.1:9","enrolment_token":"kv-enrol-test"})";
  testing::ScopedEnv managed{"KESTRELON_MANAGED_CONFIG_PATH", policy.c_str()};
  // Connected to the stand-in, with the organisation's policy (which names an Engine
  // that is not there) gone.
  auto connected = [&] {
    std::ofstream(policy) << "{}";
    ASSERT_TRUE(config::save_config(config::Config{.base_url = engine.base_url(), .api_key = "dk_1", .dashboard_url = {}},
                                    config::config_json_path()));
  };
  // The turn-off reaches the sidecar, which is not there.
  protection_switch(h.app)->set_sidecar_location(h.home.path() / "no-sidecar");
  struct Case {
    const char* name;
    json args;
    // An answer: the JSON keys it must have (or its exact dump); an error: its text.
    std::function<void(const Result<json>&)> check;
    std::function<void()> before = [] {};
  };
  auto object_with = [](std::vector<const char*> keys) {
    return [keys](const Result<json>& r) {
      ASSERT_TRUE(r.ok()) << r.error();
      ASSERT_TRUE(r->is_object()) << r->dump();
      for (const char* k : keys) EXPECT_TRUE(r->contains(k)) << k << " in " << r->dump();
    };
  };
  auto exactly = [](json want) {
    return [want](const Result<json>& r) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, want);
    };
  };
  auto error_matching = [](std::string pattern) {
    return [pattern](const Result<json>& r) {
      ASSERT_FALSE(r.ok()) << r->dump();
      EXPECT_TRUE(std::regex_search(r.error(), std::regex(pattern))) << r.error();
    };
  };
  std::vector<Case> cases = {
      {"state", {}, object_with({"protected", "coverage", "counts", "week", "version"})},
      {"protection_status", {}, object_with({"enabled", "running", "configured", "managed_enrolment", "starts_at_login"})},
      {"set_protection", {{"enabled", false}}, error_matching("^could not run quessel stop: ")},
      {"connect", {}, error_matching("127\\.0\\.0\\.1:9|[Cc]onnect")},
      {"disclosure_notice", {}, object_with({"disclosure", "deployment", "organisation_set"})},
      {"list_tools", {}, [](const Result<json>& r) {
         ASSERT_TRUE(r.ok()) << r.error();
         ASSERT_TRUE(r->is_array() && !r->empty()) << r->dump();
         EXPECT_TRUE((*r)[0].contains("monitored")) << r->dump();
       }},
      {"set_tool_monitored", {{"name", "ChatGPT"}, {"monitored", false}}, [&](const Result<json>& r) {
         exactly(nullptr)(r);
         EXPECT_NE(testing::read_file(h.home.data_dir() / "tools.json").find("ChatGPT"), std::string::npos);
       }},
      {"get_update_settings", {}, object_with({"mode", "channel", "current_version", "mode_locked"})},
      {"set_update_settings", {{"mode", "notify"}, {"channel", "beta"}}, [&](const Result<json>& r) {
         exactly(nullptr)(r);
         EXPECT_NE(testing::read_file(h.home.data_dir() / "update.json").find("beta"), std::string::npos);
       }},
      {"managed_settings", {}, object_with({"settings", "problems"})},
      {"removal_offer", {}, exactly(nullptr)},
      {"remove_kestrelon", {}, error_matching("^removing Kestrelon from inside the app is not offered here")},
      {"copy_diagnostics", {}, [](const Result<json>& r) {
         ASSERT_TRUE(r.ok()) << r.error();
         ASSERT_TRUE(r->is_string());
         EXPECT_EQ(r->get<std::string>().rfind("Kestrelon Vantle ", 0), 0u) << r->dump();
       }},
      {"this_device", {}, exactly(json::parse(R"({"name":"pc","platform":"linux","last_seen_at":"2026-01-01T00:00:00Z",)"
                                              R"("attribution_label":"al@x.test"})")),
       connected},
      {"device_identity", {}, [](const Result<json>& r) {
         ASSERT_TRUE(r.ok()) << r.error();
         EXPECT_EQ(r->value("device_id", ""), "d1") << r->dump();
         EXPECT_EQ(r->value("organization_id", ""), "o1") << r->dump();
       }},
      {"check_now", {}, [&](const Result<json>& r) {
         exactly(nullptr)(r);
         bool told = false;
         for (const json& e : h.home.recorded()) told |= e.value("event", "") == "update-none";
         EXPECT_TRUE(told) << "no update-none event";
       }},
      {"install_update", {}, error_matching("^No update available$")},
      {"sign_out", {}, [&](const Result<json>& r) {
         exactly(nullptr)(r);
         EXPECT_EQ(testing::read_file(config::config_json_path()).find("api_key"), std::string::npos);
       }},
  };
  std::set<std::string> covered;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    covered.insert(c.name);
    c.before();
    std::optional<Result<json>> answer = h.call(c.name, c.args.is_null() ? json::object() : c.args);
    ASSERT_TRUE(answer.has_value()) << "not handled";
    c.check(*answer);
  }
  // relaunch runs on the loop; a restart that cannot start answers why (a started one
  // would end this process).
  covered.insert("relaunch");
  {
    RefusingRestartShell shell(*h.shell);
    App app(shell, h.runtime);
    platform::Invocation inv;
    inv.name = "relaunch";
    std::optional<Result<json>> answer;
    inv.respond = [&](Result<json> r) { answer = std::move(r); };
    ASSERT_TRUE(invoke_handler(app, inv));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "no restart here");
  }

  std::set<std::string> table;
  for (const Command& c : command_table()) EXPECT_TRUE(table.insert(std::string(c.name)).second) << c.name;
  EXPECT_EQ(table, covered);
}

// The page's command module names only commands of this table: a name it calls that
// the agent does not know would answer "Command … not found" to the user.
TEST(Dispatcher, ThePageCallsOnlyCommandsOfTheTable) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/apps/shell/ui/src/commands.ts");
  ASSERT_TRUE(in) << "commands.ts not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string source = text.str();
  std::set<std::string> page;
  const std::regex declared(R"(command(?:<[^>]*>)?\(\s*'([a-z_]+)')");
  for (auto it = std::sregex_iterator(source.begin(), source.end(), declared); it != std::sregex_iterator(); ++it) {
    page.insert((*it)[1].str());
  }
  ASSERT_FALSE(page.empty());
  std::set<std::string> table;
  for (const Command& c : command_table()) table.insert(std::string(c.name));
  for (const std::string& name : page) EXPECT_TRUE(table.count(name)) << "the page calls unknown command " << name;
}

}  // namespace
}  // namespace kv::shell
