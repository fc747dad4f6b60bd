// The protection flag, the build-tree test, the supervisor's schedule with injected
// time, and the re-arm decision; no ports and no sidecar here (tests/ports has those).
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <atomic>
#include <future>
#include <thread>
#include <sstream>

#include "testing/test_support.h"
#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/platform/headless.h"
#include "protection/protection.h"
#include "protection/supervisor.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
// Every test drains this shared log with take() before it counts lines, so lines left by an
// earlier test or an earlier step are not counted again.
kv::shell::testing::CapturedLog& captured_log() { return kv::shell::testing::CapturedLog::get(); }
using namespace std::chrono_literals;

// Members initialise in declaration order: the temporary home is made first, then dir and
// XDG_CONFIG_HOME are taken from it, so config::protection_json_path() resolves under this home.
// The constructor drains the captured log so the test sees only its own lines.
struct Home {
  kv::testing::TempHome home;
  const fs::path dir = home.path;
  kv::testing::ScopedEnv xdg_config{"XDG_CONFIG_HOME", (dir / ".config").string()};
  Home() { captured_log().take(); }
  // The parent directory is made first because a fresh home has none. Binary mode writes the bytes
  // unchanged, so a leading byte-order mark or an empty file reaches the reader as given.
  void write_flag(const std::string& bytes) {
    fs::create_directories(config::protection_json_path().parent_path());
    std::ofstream(config::protection_json_path(), std::ios::binary) << bytes;
  }
  // Reads the whole file through rdbuf, so the exact bytes come back, with no newline added or
  // lost.
  std::string read_flag() {
    std::ifstream f(config::protection_json_path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
};

// With no file the read succeeds as Absent. In the cases, an extra member is ignored and a
// byte-order mark before the object is accepted. A non-boolean `enabled`, an array or a bare
// `true` fail with the missing-field text, and empty or cut-off input fails with the parser's line
// and column. Error texts are matched as substrings.
TEST(ProtectionFlag, ReadsTheThreeOutcomesAndNamesWhatIsWrong) {
  Home home;
  auto flag = read_protection_flag();
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(*flag, ProtectionFlag::Absent);
  struct Case {
    std::string bytes;
    std::optional<ProtectionFlag> want;
    std::string error_part;
  } cases[] = {
      {R"({"enabled":true})", ProtectionFlag::Enabled, ""},
      {R"({"enabled":false,"other":1})", ProtectionFlag::Disabled, ""},
      {"\xEF\xBB\xBF{\"enabled\":true}", ProtectionFlag::Enabled, ""},
      {R"({"enabled":"yes"})", std::nullopt, "no boolean `enabled` field"},
      {"[]", std::nullopt, "no boolean `enabled` field"},
      {"true", std::nullopt, "no boolean `enabled` field"},
      {"", std::nullopt, "line 1, column 1"},
      {"{\"enabled\":tru", std::nullopt, "line 1, column"},
  };
  // Each case overwrites the same flag file, so every read sees only that case's bytes.
  for (const auto& c : cases) {
    home.write_flag(c.bytes);
    auto r = read_protection_flag();
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.bytes;
    } else {
      ASSERT_FALSE(r.ok()) << c.bytes;
      EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
    }
  }
}

// A FIFO in its place blocked the start until someone wrote to it; a huge file cost its
// size in memory on every look. Both are unreadable files now, at once.
TEST(ProtectionFlag, AFifoOrAHugeFileIsUnreadableAtOnce) {
  Home home;
  fs::create_directories(config::protection_json_path().parent_path());
  // A FIFO at the flag path: opening it for reading would block until a writer appeared, so the
  // expected outcome is an immediate "not a regular file" error rather than a hang.
  ASSERT_EQ(::mkfifo(config::protection_json_path().c_str(), 0600), 0);
  auto fifo = read_protection_flag();
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), "not a regular file");
  fs::remove(config::protection_json_path());
  // The 16-byte object plus 1048577 spaces makes 1048593 bytes. The padding alone passes the
  // 1048576-byte limit, so the size check rejects the file even though its JSON would parse.
  home.write_flag(R"({"enabled":true})" + std::string((1 << 20) + 1, ' '));
  auto huge = read_protection_flag();
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "larger than 1048576 bytes");
}

// Persisting writes the compact object with no spaces or newline. The second call replaces the
// first value, and no name starting with protection.json.tmp may remain in the data dir. The last
// log line must name the last value written.
TEST(ProtectionFlag, PersistWritesExactlyTheCompactObject) {
  Home home;
  testing::HeadlessAgent agent;
  persist_protection_flag(agent.app, true);
  EXPECT_EQ(home.read_flag(), R"({"enabled":true})");
  persist_protection_flag(agent.app, false);
  EXPECT_EQ(home.read_flag(), R"({"enabled":false})");
  EXPECT_EQ(kv::testing::names_starting_with(config::data_dir(), "protection.json.tmp"), std::vector<std::string>{});
  auto lines = captured_log().take();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("persisted protection flag enabled=false path="), std::string::npos) << lines.back();
}

// A CMakeCache.txt in the executable's own directory or in its parent marks a build tree, so both
// build/bin/x and build/x count. A prefix directory without the cache and an empty path do not.
TEST(BuildTree, RecognisedByTheCMakeCacheBesideOrAbove) {
  Home home;
  fs::create_directories(home.dir / "build/bin");
  fs::create_directories(home.dir / "prefix/bin");
  std::ofstream(home.dir / "build/CMakeCache.txt") << "";
  EXPECT_TRUE(is_build_tree_executable(home.dir / "build/bin/quessel-shell"));
  EXPECT_TRUE(is_build_tree_executable(home.dir / "build/quessel-shell"));
  EXPECT_FALSE(is_build_tree_executable(home.dir / "prefix/bin/quessel-shell"));
  EXPECT_FALSE(is_build_tree_executable(""));
  EXPECT_TRUE(running_from_build_tree());  // this test program lies in build/tests
}

// Builds a GaveUp state directly, so gave_up_message can be tested without driving the supervisor
// through five failures.
SupervisorState gave_up_with(std::string last_error, std::uint32_t attempts) {
  SupervisorState s;
  s.kind = SupervisorState::Kind::GaveUp;
  s.last_error = std::move(last_error);
  s.attempts = attempts;
  return s;
}

// Only a GaveUp state yields a message; a default state gives nullopt. The error keeps only its
// first line, trimmed of spaces. The 120 limit counts characters, not bytes: 119 ASCII plus one
// two-byte character stays whole. 130 characters are cut to 120 and followed by the closing
// marker.
TEST(GaveUpMessage, FirstLineTrimmedAndCutAt120Characters) {
  // The port comes from user_ports(), so the expected text matches whatever proxy port this user
  // is given.
  const std::string port = std::to_string(intercept::user_ports().proxy_port);
  const std::string head = "the inspection proxy could not be restarted after 5 attempts, so Kestrelon has stopped "
                           "trying \xE2\x80\x94 check whether another program is using port " + port + " (";
  EXPECT_EQ(gave_up_message(SupervisorState{}), std::nullopt);
  EXPECT_EQ(gave_up_message(gave_up_with("  boom  \nsecond line", 5)), head + "boom)");
  std::string e120;
  for (int i = 0; i < 119; ++i) e120 += 'x';
  e120 += "\xC3\xA9";  // 120 characters, 121 bytes
  EXPECT_EQ(gave_up_message(gave_up_with(e120, 5)), head + e120 + ")");
  std::string e130 = std::string(130, 'y');
  EXPECT_EQ(gave_up_message(gave_up_with(e130, 5)), head + std::string(120, 'y') + "\xE2\x80\xA6)");
}

// The supervisor driven turn by turn: waits are recorded, not slept.
struct Drive {
  // Injecting every supervisor hook means no real proxy, port or sleep is involved; each test sets
  // enabled, listening and outcomes to choose the path a turn takes.
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{1, 1};
  App app{*shell, runtime};
  std::vector<std::chrono::seconds> waits;
  bool enabled = true;
  bool listening = false;
  std::vector<Status> outcomes;  // one per restart, in order; missing ones fail
  int restarts = 0;
  SupervisorHooks hooks;
  SupervisorMemory memory;

  Drive() {
    // The pause is recorded, truncated to whole seconds, and returns at once, so eight turns with
    // waits of up to 120 s finish immediately.
    hooks.wait = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
      waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      co_return;
    };
    hooks.protection_enabled = [this](App&) { return enabled; };
    hooks.proxy_listening = [this](App&) -> asio::awaitable<bool> { co_return listening; };
    // i counts every call, including ones past the end of outcomes; those return the two-line
    // "port taken" error, so a Drive with no outcomes fails every restart.
    hooks.restart = [this](App&) -> asio::awaitable<Status> {
      int i = restarts++;
      co_return i < static_cast<int>(outcomes.size()) ? outcomes[i] : Status(err("port taken\nmore"));
    };
  }
  // Stops the runtime before the app and shell members it runs against are destroyed.
  ~Drive() { runtime.stop(); }
  // Pause then turn, as the task does.
  void turn() {
    std::promise<void> done;
    asio::co_spawn(runtime.io(), [&]() -> asio::awaitable<void> {
      co_await hooks.wait(supervisor_pause(memory.failures));
      co_await supervisor_turn(app, hooks, memory);
      done.set_value();
    }, asio::detached);
    done.get_future().get();
  }
};

// Counts lines containing part; each line adds at most one, however often part occurs in it.
int count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// The pause starts at 10 s and doubles with each failure, capped at 120 s: 10, 20, 40, 80, then
// 160 is cut to 120, and UINT32_MAX stays at the cap. Over eight turns, five restarts fail and the
// supervisor gives up. The next three turns only wait 120 s. Four failures log "restart failed"
// and the fifth becomes the single ERROR line with attempts=5.
TEST(Supervisor, BacksOffAndGivesUpAfterFiveFailuresWithOneErrorLine) {
  EXPECT_EQ(supervisor_pause(0), 10s);
  EXPECT_EQ(supervisor_pause(1), 20s);
  EXPECT_EQ(supervisor_pause(3), 80s);
  EXPECT_EQ(supervisor_pause(4), 120s);
  EXPECT_EQ(supervisor_pause(UINT32_MAX), 120s);

  Home home;
  Drive d;
  for (int i = 0; i < 8; ++i) d.turn();
  EXPECT_EQ(d.restarts, 5);
  EXPECT_EQ(d.waits, (std::vector<std::chrono::seconds>{10s, 20s, 40s, 80s, 120s, 120s, 120s, 120s}));
  SupervisorState s = supervisor_state(d.app);
  EXPECT_EQ(s.kind, SupervisorState::Kind::GaveUp);
  EXPECT_EQ(s.attempts, 5u);
  EXPECT_EQ(s.last_error, "port taken\nmore");
  auto lines = captured_log().take();
  EXPECT_EQ(count(lines, "proxy is not running but protection is enabled \xE2\x80\x94 restarting it"), 5);
  EXPECT_EQ(count(lines, "restart failed"), 4);
  EXPECT_EQ(count(lines, "ERROR quessel_shell_lib::protection: giving up restarting the proxy \xE2\x80\x94 THIS MACHINE IS NOT PROTECTED"), 1);
  EXPECT_EQ(count(lines, "attempts=5"), 1);

  // A look with protection off ends the give-up; a later outage gets fresh attempts.
  d.enabled = false;
  d.turn();
  EXPECT_EQ(supervisor_state(d.app).kind, SupervisorState::Kind::Quiet);
  d.enabled = true;
  // restarts is already 5, so the next restart reads outcomes[5]; six entries make that index a
  // success.
  d.outcomes.assign(6, Status::success());
  d.turn();
  EXPECT_EQ(d.restarts, 6);
  EXPECT_EQ(supervisor_state(d.app).kind, SupervisorState::Kind::Quiet);
  lines = captured_log().take();
  // The revivals value in the log must equal the switch's own restart counter.
  EXPECT_EQ(count(lines, "proxy restarted by the supervisor revivals=" + std::to_string(protection_switch(d.app)->proxy_restarts())), 1);
}

// Three quiet paths: protection off, proxy already listening, and a held ProtectionBusyGuard. None
// restarts and none logs. Once the guard's scope ends, the next turn restarts.
TEST(Supervisor, QuietWhenOffListeningOrAChangeIsHeld) {
  Home home;
  Drive d;
  d.enabled = false;
  d.turn();
  d.enabled = true;
  d.listening = true;
  d.turn();
  d.listening = false;
  {
    ProtectionBusyGuard busy(d.app);
    d.turn();
  }
  EXPECT_EQ(d.restarts, 0);
  EXPECT_EQ(supervisor_state(d.app).kind, SupervisorState::Kind::Quiet);
  EXPECT_TRUE(captured_log().take().empty());
  d.turn();  // nothing held any more: now it restarts
  EXPECT_EQ(d.restarts, 1);
  EXPECT_EQ(supervisor_state(d.app).kind, SupervisorState::Kind::Retrying);
  // No outcomes were set, so that first restart fails with the fallback error and the next attempt
  // is numbered 2.
  EXPECT_EQ(supervisor_state(d.app).attempt, 2u);
}

// A restart takes the change lock: it waits for a change in progress and looks again
// once it holds the lock (a turn-off that landed meanwhile wins). It leaves the busy
// count alone, which only the user's changes raise, so the status monitor goes on
// looking while the proxy is restarted.
TEST(Supervisor, RestartWaitsForAChangeAndLooksAgain) {
  Home home;
  Drive d;
  std::atomic<bool> enabled{true};
  // Starts at 99, so a value other than 99 shows the restart hook ran and recorded the busy count.
  std::atomic<std::uint64_t> busy_during_restart{99};
  // The flag is atomic because the test thread writes it while the supervisor's runtime thread
  // reads it.
  d.hooks.protection_enabled = [&](App&) { return enabled.load(); };
  d.hooks.restart = [&](App&) -> asio::awaitable<Status> {
    ++d.restarts;
    busy_during_restart = protection_switch(d.app)->busy();
    co_return Status::success();
  };
  std::promise<void> held, release;
  // A second thread with its own runtime holds the change lock until release is set, standing in
  // for a user's change in progress.
  std::thread holder([&] {
    Runtime rt(1, 1);
    std::promise<void> done;
    asio::co_spawn(rt.io(), [&]() -> asio::awaitable<void> {
      auto lock = co_await acquire_protection_change(d.app);
      held.set_value();
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      release.get_future().wait();
      done.set_value();
    }, asio::detached);
    done.get_future().wait();
    rt.stop();
  });
  held.get_future().wait();
  // The turn runs on another thread so this thread can see it blocked and then change the flag
  // while it waits.
  auto turn = std::async(std::launch::async, [&] { d.turn(); });
  EXPECT_EQ(turn.wait_for(300ms), std::future_status::timeout);  // waits for the change
  enabled = false;                                               // the change was a turn-off
  release.set_value();
  turn.get();
  holder.join();
  // The flag was rechecked after the lock was taken, found off, and no restart ran.
  EXPECT_EQ(d.restarts, 0);
  EXPECT_EQ(supervisor_state(d.app).kind, SupervisorState::Kind::Quiet);

  enabled = true;
  d.turn();
  EXPECT_EQ(d.restarts, 1);
  // During the restart the busy count read 0, and it is still 0 after, so the restart took the
  // lock without raising the count.
  EXPECT_EQ(busy_during_restart.load(), 0u);
  EXPECT_EQ(protection_switch(d.app)->busy(), 0u);
}

// An idle agent with protection not wanted never probes the port.
TEST(Supervisor, NoProbeWhileProtectionIsNotWanted) {
  // probes counts calls to proxy_listening. Three turns with protection off must leave it at 0;
  // after turning on, at least one probe must come before the one successful restart.
  Home home;
  Drive d;
  int probes = 0;
  d.hooks.proxy_listening = [&](App&) -> asio::awaitable<bool> {
    ++probes;
    co_return false;
  };
  d.enabled = false;
  for (int i = 0; i < 3; ++i) d.turn();
  EXPECT_EQ(probes, 0);
  EXPECT_EQ(supervisor_state(d.app).kind, SupervisorState::Kind::Quiet);
  d.enabled = true;
  d.outcomes.assign(1, Status::success());
  d.turn();
  EXPECT_GE(probes, 1);
  EXPECT_EQ(d.restarts, 1);
}

// Three calls cover no flag file, a flag set to false, and a flag with a non-boolean field. Each
// logs exactly one line naming the flag path or the parse error, and the invalid one logs at
// ERROR.
TEST(ScheduleRearm, LogsWhyItDoesNotRearm) {
  Home home;
  auto shell = platform::make_headless_shell();
  Runtime rt(1, 1);
  App app(*shell, rt);
  schedule_rearm(app);
  home.write_flag(R"({"enabled":false})");
  schedule_rearm(app);
  home.write_flag(R"({"enabled":"yes"})");
  schedule_rearm(app);
  auto lines = captured_log().take();
  ASSERT_EQ(lines.size(), 3u);
  const std::string path = config::protection_json_path().string();
  EXPECT_NE(lines[0].find("not re-arming: no persisted protection flag (normal on a machine where protection has "
                          "never been turned on from the app) path=" + path), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("not re-arming: protection was off path=" + path), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("ERROR"), std::string::npos);
  EXPECT_NE(lines[2].find("no boolean `enabled` field"), std::string::npos) << lines[2];
  rt.stop();
}

}  // namespace
}  // namespace kv::shell
