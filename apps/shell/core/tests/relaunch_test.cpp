// relaunch: a replacement that cannot start is reported, not mistaken for a restart, and
// the agent that goes on keeps its single-instance guard.
#include <gtest/gtest.h>

#include <future>

#include "core/relaunch.h"
#include "kv/platform/headless.h"
#include "testing/forwarding_shell.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

TEST(Relaunch, AReplacementThatCannotStartSaysWhy) {
  Status s = start_replacement("/nonexistent/quessel-shell", {"/nonexistent/quessel-shell", "--automation"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "could not restart the agent: No such file or directory");
  EXPECT_FALSE(start_replacement("", {"quessel-shell"}));
}

TEST(Relaunch, AReplacementThatStartsIsSuccess) {
  EXPECT_TRUE(start_replacement("/bin/true", {"true"}));
}

class RefusingRestartShell : public testing::ForwardingShell {
 public:
  using ForwardingShell::ForwardingShell;
  Status restart(const std::filesystem::path&, const std::vector<std::string>&) override {
    restarts++;
    return err("no restart here");
  }
  int restarts = 0;
};

// The guard is let go of before the restart; a restart that fails once left the agent
// running without it, and the next launch became a second agent.
TEST(Relaunch, AFailedRestartTakesTheGuardBackAndTheNextLaunchHandsOver) {
  kv::testing::TempDir runtime_dir;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path.c_str());
  const std::string app_id = "com.kestrelon.relaunch-test";
  platform::InstanceOutcome first = platform::acquire_single_instance(app_id, {"/opt/kv/quessel-shell"});
  ASSERT_TRUE(first.guard);
  std::promise<std::vector<std::string>> handed;
  first.guard->set_callback([&handed](std::vector<std::string> args, std::string) { handed.set_value(args); });

  auto headless = platform::make_headless_shell();
  RefusingRestartShell shell(*headless);
  Runtime rt(1, 1);
  App app(shell, rt);
  app.set_restart(first.guard.get(), {"/opt/kv/quessel-shell"});
  Status relaunched = relaunch(app);
  ASSERT_FALSE(relaunched);
  EXPECT_EQ(relaunched.error(), "no restart here");
  EXPECT_EQ(shell.restarts, 1);

  platform::InstanceOutcome next = platform::acquire_single_instance(app_id, {"/opt/kv/quessel-shell", "--next"});
  ASSERT_TRUE(next.handed_over);
  EXPECT_FALSE(next.guard);
  auto got = handed.get_future();
  ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(got.get(), (std::vector<std::string>{"/opt/kv/quessel-shell", "--next"}));
}

}  // namespace
}  // namespace kv::shell
