#include "kv/process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>

#include "kv/testing/scoped_env.h"

namespace kv::process {
namespace {

using namespace std::chrono_literals;

TEST(RunHidden, CollectsOutputThenErrorsAndExitCode) {
  auto ok = run_hidden("/bin/sh", {"-c", "echo out; echo err >&2"});
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.output, "out\nerr\n");

  auto failed = run_hidden("/bin/sh", {"-c", "echo partial; exit 3"});
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.output, "partial\n");

  auto missing = run_hidden("/nonexistent/tool", {});
  EXPECT_FALSE(missing.success);
  EXPECT_EQ(missing.output, "No such file or directory");

  auto relative = run_hidden("sh", {"-c", "true"});
  EXPECT_FALSE(relative.success);
}

TEST(RunHidden, ArgumentsReachTheProgramUntouchedByAnyShell) {
  auto r = run_hidden("/bin/echo", {"$HOME", "a b", ";", "`id`"});
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.output, "$HOME a b ; `id`\n");
}

TEST(RunHidden, OverrunKillsTheWholeGroupAndSaysSo) {
  // The tool's own child keeps the pipes open; killing only the tool would hang here.
  auto r = run_hidden("/bin/sh", {"-c", "echo started; sleep 60 & wait"}, 300ms);
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.output, "started\n" + timeout_text("/bin/sh", {"-c", "echo started; sleep 60 & wait"}, 0));
  EXPECT_EQ(timeout_text("certutil", {"-user", "-store", "Root"}, 30),
            "`certutil -user -store Root` did not finish within 30s and was killed. If this is "
            "`certutil -addstore`, it is most likely blocked on a trust-confirmation dialog that nothing "
            "can answer.");
}

std::vector<ChildEvent> drain(ChildProcess& c) {
  std::vector<ChildEvent> all;
  while (!c.finished()) {
    if (auto e = c.next_event(1000ms)) all.push_back(*e);
  }
  return all;
}

TEST(ChildProcess, DeliversLinesWithTheirEndingsAndTheExitCode) {
  auto c = ChildProcess::spawn("/bin/sh", {"-c", "printf 'a\\nb\\rc\\r\\nlast'; printf 'boom\\n' >&2; exit 3"});
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<std::string> out, errs;
  std::optional<int> code = -1;
  auto events = drain(**c);
  // The end comes after the last line: a reader that stops at the end sees everything.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().kind, ChildEvent::Kind::Terminated);
  for (auto& e : events) {
    if (e.kind == ChildEvent::Kind::Stdout) out.push_back(e.text);
    if (e.kind == ChildEvent::Kind::Stderr) errs.push_back(e.text);
    if (e.kind == ChildEvent::Kind::Terminated) code = e.exit_code;
  }
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\r", "c\r\n", "last"}));
  EXPECT_EQ(errs, (std::vector<std::string>{"boom\n"}));
  EXPECT_EQ(code, 3);
}

TEST(ChildProcess, DeliversLongLinesWholeHoweverTheReadsCutThem) {
  // Lines longer than one read, with their carriage return and line feed wherever the
  // reads happen to split them.
  auto c = ChildProcess::spawn(
      "/bin/sh", {"-c", "for n in 8191 8192 65536 200000; do head -c $n /dev/zero | tr '\\0' y; printf '\\r\\n'; done; "
                        "printf 'tail\\r'"});
  ASSERT_TRUE(c.ok()) << c.error();
  std::vector<std::string> out;
  for (auto& e : drain(**c))
    if (e.kind == ChildEvent::Kind::Stdout) out.push_back(e.text);
  std::vector<std::string> expected;
  for (std::size_t n : {8191, 8192, 65536, 200000}) expected.push_back(std::string(n, 'y') + "\r\n");
  expected.push_back("tail\r");
  EXPECT_EQ(out, expected);
}

TEST(ChildProcess, SignalledChildHasNoExitCodeAndAMissingProgramFailsToStart) {
  auto c = ChildProcess::spawn("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(c.ok());
  std::optional<int> code = 0;
  bool terminated = false;
  for (auto& e : drain(**c)) {
    if (e.kind == ChildEvent::Kind::Terminated) terminated = true, code = e.exit_code;
  }
  EXPECT_TRUE(terminated);
  EXPECT_EQ(code, std::nullopt);

  auto missing = ChildProcess::spawn("/nonexistent/quessel", {"start"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(ChildProcess, HandsOverOneDescriptorAsThreeAndNoOther) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  int stray = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must still not leak
  // The child answers on descriptor 3 and lists its open descriptors.
  auto c = ChildProcess::spawn("/bin/sh", {"-c", "echo hello >&3; ls /proc/self/fd"}, {.pass_fd = sv[1]});
  ASSERT_TRUE(c.ok()) << c.error();
  ::close(sv[1]);
  ::close(stray);
  char buf[16] = {};
  ASSERT_EQ(::read(sv[0], buf, sizeof buf - 1), 6);
  EXPECT_STREQ(buf, "hello\n");
  std::vector<std::string> fds;
  for (auto& e : drain(**c)) {
    if (e.kind == ChildEvent::Kind::Stdout) fds.push_back(e.text);
  }
  // 0-2, 3, and the descriptor ls itself opened to read the folder.
  EXPECT_EQ(fds.size(), 5u) << ::testing::PrintToString(fds);
  EXPECT_EQ(fds[3], "3\n");
  ::close(sv[0]);
}

TEST(ChildProcess, LettingGoNeitherKillsNorBlocksNorLeavesAZombie) {
  // Writes far more than a pipe holds, then a file: it only gets there if its output
  // keeps being drained after the handle is gone.
  char dir_template[] = "/tmp/kv-process-XXXXXX";
  std::string dir = ::mkdtemp(dir_template);
  std::string done = dir + "/done";
  int pid;
  {
    auto c = ChildProcess::spawn("/bin/sh", {"-c", "head -c 2000000 /dev/zero; sleep 0.2; : > " + done});
    ASSERT_TRUE(c.ok());
    pid = (*c)->pid();
  }
  // Reaped: the pid disappears (a zombie would still answer kill 0).
  for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(std::filesystem::exists(done));
  std::filesystem::remove_all(dir);
}

TEST(SpawnDetached, StartsInASessionOfItsOwnWithNullStreamsAndNoChildLeft) {
  char tmpl[] = "/tmp/kv-detached-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // The program reports its session, its parent's liveness is irrelevant; its
  // standard input reads as empty and writing to its output goes nowhere.
  Status s = spawn_detached("/bin/sh", {"-c", "ps -o sid= -p $$ > \"$1/sid.tmp\"; cat > \"$1/in\"; echo x; "
                                               "mv \"$1/sid.tmp\" \"$1/sid\"", "sh", dir});
  ASSERT_TRUE(s) << s.error();
  std::string sid;
  for (int i = 0; i < 100 && sid.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(dir + "/sid");
    std::getline(in, sid);
  }
  ASSERT_FALSE(sid.empty());
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));
  std::ifstream in(dir + "/in");
  EXPECT_EQ(in.peek(), std::char_traits<char>::eof());
  std::filesystem::remove_all(dir);

  Status missing = spawn_detached("/nonexistent/browser", {"x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  EXPECT_FALSE(spawn_detached("sh", {}));
}

TEST(SpawnDetached, FindProgramLooksOnlyAtAbsoluteFoldersOfPath) {
  {
    kv::testing::ScopedEnv path("PATH", "usr/bin::/usr/bin");
    EXPECT_EQ(find_program("sh"), std::filesystem::path("/usr/bin/sh"));
  }
  EXPECT_EQ(find_program("/bin/sh"), std::filesystem::path("/bin/sh"));
  EXPECT_EQ(find_program("no-such-program-kv"), std::nullopt);
  EXPECT_EQ(find_program(""), std::nullopt);
}

}  // namespace
}  // namespace kv::process
