// The application handle's services to the rooms above: the health display they show
// a health through, and notifications.
#include "core/app.h"

#include <gtest/gtest.h>

#include "kv/platform/headless.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

using namespace testing;
using nlohmann::json;

using Agent = HeadlessAgent;

// Before RecordingDisplay::install the App has no display, so the Protected call must leave no
// record; only the two later healths appear, in order.
TEST(AppHealth, ShownOnlyOnceADisplayIsSet) {
  Agent agent;
  agent.app.show_health(ProtectionHealth::Protected);  // no display: nothing, no crash
  auto display = RecordingDisplay::install(agent.app);
  agent.app.show_health(ProtectionHealth::Degraded);
  agent.app.show_health(ProtectionHealth::Off);
  EXPECT_EQ(display->shown(), (std::vector<std::string>{"Degraded", "Off"}));
}

// With the flag off the listeners are ignored, and with it on any missing listener gives Degraded.
TEST(AppHealth, FromTheFlagAndTheListeners) {
  struct Case {
    bool enabled, proxy, pac;
    ProtectionHealth want;
  } cases[] = {
      {false, true, true, ProtectionHealth::Off},       {false, false, false, ProtectionHealth::Off},
      {true, true, true, ProtectionHealth::Protected},  {true, true, false, ProtectionHealth::Degraded},
      {true, false, true, ProtectionHealth::Degraded},  {true, false, false, ProtectionHealth::Degraded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(health_from(c.enabled, c.proxy, c.pac), c.want) << c.enabled << c.proxy << c.pac;
  }
  EXPECT_STREQ(health_name(ProtectionHealth::Degraded), "Degraded");
}

// A successful notification logs nothing; with KESTRELON_HEADLESS_NOTIFY_FAIL set the headless
// shell fails it, which must give exactly one WARN line naming the error and the title.
TEST(AppNotify, FailureIsOneWarnLine) {
  TempHome home;
  Agent agent;
  CapturedLog& log = CapturedLog::get();
  // Drains the lines logged while the agent started, so that later takes see only what the notify
  // calls wrote.
  log.take();
  agent.app.notify("Protection stopped", "the proxy\nexited");
  EXPECT_TRUE(log.take().empty());
  ::setenv("KESTRELON_HEADLESS_NOTIFY_FAIL", "no notification service", 1);
  agent.app.notify("Protection stopped", "body");
  ::unsetenv("KESTRELON_HEADLESS_NOTIFY_FAIL");
  EXPECT_EQ(log.take(), std::vector<std::string>{" WARN quessel_shell_lib::tray: could not show notification "
                                                 "error=no notification service title=\"Protection stopped\""});
  // Of the two attempts exactly one notification record is expected, carrying the shared title.
  std::vector<json> notes;
  for (json& r : home.recorded()) {
    if (r["kind"] == "notification") notes.push_back(r);
  }
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["title"], "Protection stopped");
}

}  // namespace
}  // namespace kv::shell
