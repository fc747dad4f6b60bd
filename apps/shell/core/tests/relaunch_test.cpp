// relaunch: a replacement that cannot start is reported, not mistaken for a restart, and
// the agent that goes on keeps its single-instance guard, or ends when another launch
// took it.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "core/relaunch.h"
#include "kv/platform/headless.h"
#include "testing/forwarding_shell.h"
#include "kv/testing/forked_child.h"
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

// A restart that starts nothing; while the guard is let go of, another launch (a process
// of its own) may be told to take the lock, as a user's launch can at that moment.
class RefusingRestartShell : public testing::ForwardingShell {
 public:
  using ForwardingShell::ForwardingShell;
  Status restart(const std::filesystem::path&, const std::vector<std::string>&) override {
    restarts++;
    if (during_restart) during_restart();
    return err("no restart here");
  }
  int restarts = 0;
  std::function<void()> during_restart;
};

// Reads one line from `fd`; empty when none came (a guard against a hang only).
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1 || read(fd, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

// The guard is let go of before the restart. A restart that fails once left the agent
// running without it, and the next launch became a second agent: the guard is taken
// back and the agent goes on. When another launch took the lock meanwhile that launch is
// the agent, and this one, unable to take the guard back, once went on beside it as a
// second agent: it ends its loop, as Quit does.
TEST(Relaunch, AFailedRestartTakesTheGuardBackOrEndsWhenAnotherLaunchTookIt) {
  for (bool taken : {false, true}) {
    SCOPED_TRACE(taken ? "another launch took the lock" : "the lock was free");
    kv::testing::TempDir runtime_dir;
    testing::ScopedEnv runtime("XDG_RUNTIME_DIR", runtime_dir.path.c_str());
    const std::string app_id = "com.kestrelon.relaunch-test";
    // The other launch is forked before this test starts threads: it waits to be told
    // to launch, says whether it became the agent, then tells each hand-over it gets.
    int go[2], report[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(report), 0);
    kv::testing::ForkedChild other([&] {
      char c;
      if (read(go[0], &c, 1) != 1) return 1;
      platform::InstanceOutcome o = platform::acquire_single_instance(app_id, {"/opt/kv/quessel-shell"});
      const int out = report[1];
      if (o.guard) {
        o.guard->set_callback([out](std::vector<std::string> args, std::string) {
          const std::string line = args.back() + "\n";
          [[maybe_unused]] ssize_t n = write(out, line.data(), line.size());
        });
      }
      const std::string became = o.guard ? "agent\n" : "not the agent\n";
      if (write(out, became.data(), became.size()) != static_cast<ssize_t>(became.size())) return 1;
      while (true) pause();
    });

    platform::InstanceOutcome first = platform::acquire_single_instance(app_id, {"/opt/kv/quessel-shell"});
    ASSERT_TRUE(first.guard);
    std::promise<std::vector<std::string>> handed;
    first.guard->set_callback([&handed](std::vector<std::string> args, std::string) { handed.set_value(args); });

    auto headless = platform::make_headless_shell();
    RefusingRestartShell shell(*headless);
    std::string other_became;
    if (taken) {
      shell.during_restart = [&] {
        EXPECT_EQ(write(go[1], "g", 1), 1);
        other_became = read_line(report[0]);
      };
    }
    Runtime rt(1, 1);
    App app(shell, rt);
    app.set_restart(first.guard.get(), {"/opt/kv/quessel-shell"});
    Status relaunched;
    // The relaunch runs on the loop, as the page's command does; the loop then ends with
    // 7 unless the relaunch ended it first.
    const int code = shell.run([&]() -> Status {
      relaunched = relaunch(app);
      shell.quit(7);
      return Status::success();
    });
    ASSERT_FALSE(relaunched);
    EXPECT_EQ(relaunched.error(), "no restart here");
    EXPECT_EQ(shell.restarts, 1);
    EXPECT_EQ(code, taken ? 0 : 7);

    // The next launch hands over to the one agent: this process, or the launch that took
    // the lock.
    platform::InstanceOutcome next = platform::acquire_single_instance(app_id, {"/opt/kv/quessel-shell", "--next"});
    ASSERT_TRUE(next.handed_over);
    EXPECT_FALSE(next.guard);
    auto got = handed.get_future();
    if (taken) {
      EXPECT_EQ(other_became, "agent");
      EXPECT_EQ(read_line(report[0]), "--next");
      EXPECT_EQ(got.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    } else {
      ASSERT_EQ(got.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      EXPECT_EQ(got.get(), (std::vector<std::string>{"/opt/kv/quessel-shell", "--next"}));
    }
    for (int fd : {go[0], go[1], report[0], report[1]}) close(fd);
  }
}

}  // namespace
}  // namespace kv::shell
