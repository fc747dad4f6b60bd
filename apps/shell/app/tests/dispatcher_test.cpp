#include <gtest/gtest.h>

#include <future>

#include "core/app.h"
#include "protection/state.h"
#include "app/dispatcher.h"
#include "kv/platform/headless.h"

namespace kv::shell {
namespace {

struct Harness {
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{2, 4};
  App app{*shell, runtime};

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

}  // namespace
}  // namespace kv::shell
