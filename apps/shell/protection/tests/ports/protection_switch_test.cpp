// The protection switch, the launch re-arm and the supervisor against the real
// stand-in sidecar on this user's ports.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include <asio/experimental/awaitable_operators.hpp>

#include "testing/test_support.h"
#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/proc_net_tcp.h"
#include "kv/platform/headless.h"
#include "kv/process.h"
#include "kv/testing/forked_child.h"
#include "kv/testing/private_network.h"
#include "protection/protection.h"
#include "protection/status.h"
#include "protection/supervisor.h"
#include "kv_test_paths.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
kv::shell::testing::CapturedLog& captured_log() { return kv::shell::testing::CapturedLog::get(); }
using namespace std::chrono_literals;

// Before main, while the process has one thread: a namespace holds only the thread
// that entered it, and every later thread and child inherits it from there.
const bool kPrivateNetwork = kv::testing::enter_private_network();

const fs::path kQuessel = fs::path(KV_BIN_DIR) / "quessel";

class Switch : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = platform::make_headless_shell();
    app_ = std::make_unique<App>(*shell_, runtime_);
    protection_switch(*app_)->set_sidecar_location(kQuessel);
    ports_ = intercept::user_ports();
    captured_log().take();
  }
  void TearDown() override {
    fault_.set(nullptr);
    // A sidecar run the switch let go of may still be starting servers; stop after it.
    for (int i = 0; i < 200 && sidecar_children_running(); ++i) std::this_thread::sleep_for(50ms);
    process::run_hidden(kQuessel, {"stop"});
    runtime_.stop();
  }
  template <class T>
  T await(asio::awaitable<T> a) {
    std::promise<T> p;
    asio::co_spawn(runtime_.task_executor(), [&]() -> asio::awaitable<void> { p.set_value(co_await std::move(a)); },
                   asio::detached);
    return p.get_future().get();
  }
  std::string flag_bytes() {
    std::ifstream f(config::protection_json_path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  static bool sidecar_children_running() { return testing::sidecar_child_of(::getpid()); }
  bool open(std::uint16_t port) {
    return !intercept::loopback_listeners(proc_net::read_tcp_tables(), port).empty();
  }

  kv::testing::TempHome home_;
  const fs::path dir_ = home_.path;
  testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (dir_ / ".config").string()};
  testing::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "keyfile"};
  testing::ScopedEnv fault_{"QUESSEL_FAULT", nullptr};
  testing::ScopedEnv fault_seconds_{"QUESSEL_FAULT_SECONDS", nullptr};
  std::unique_ptr<platform::Shell> shell_;
  Runtime runtime_{2, 4};
  std::unique_ptr<App> app_;
  intercept::UserPorts ports_;
};

TEST_F(Switch, OnThenOffFollowsThePortsAndPersistsTheChoice) {
  Status on = await(apply_protection(*app_, true));
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(probe_proxy_port());
  EXPECT_TRUE(intercept::probe_listeners().pac_serving);
  EXPECT_EQ(flag_bytes(), R"({"enabled":true})");
  // This test program is a development build: nothing is registered.
  EXPECT_EQ(shell_->autostart().is_enabled().value(), false);
  auto lines = captured_log().take();
  bool dev_line = false;
  for (const auto& l : lines) dev_line |= l.find("development build: launch at login is not registered") != std::string::npos;
  EXPECT_TRUE(dev_line);

  Status off = await(apply_protection(*app_, false));
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(open(ports_.proxy_port));
  EXPECT_FALSE(open(ports_.pac_port));
  EXPECT_EQ(flag_bytes(), R"({"enabled":false})");
}

TEST_F(Switch, SidecarFailuresAreReportedAndNothingIsPersisted) {
  persist_protection_flag(*app_, false);
  struct Case {
    std::string fault, error;
  } cases[] = {
      {"stderr-exit3", "boom"},
      {"silent-exit3", "quessel start --yes failed (exit 3)"},
  };
  for (const auto& c : cases) {
    fault_.set(c.fault);
    Status s = await(apply_protection(*app_, true));
    ASSERT_FALSE(s.ok()) << c.fault;
    EXPECT_EQ(s.error(), c.error);
    EXPECT_EQ(flag_bytes(), R"({"enabled":false})");
  }
  // A sidecar that starts but never listens: the wait ends at the request's own limit,
  // not at the 90 s of a turn-on.
  fault_.set("exit0-no-listen");
  SidecarRequest quick = turn_on_request();
  quick.deadline = 1s;
  const auto started = std::chrono::steady_clock::now();
  Status late = await(run_sidecar(*app_, quick));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "protection did not turn on within 1s");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);

  protection_switch(*app_)->set_sidecar_location(dir_ / "missing" / "quessel");
  Status missing = await(apply_protection(*app_, true));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("could not run quessel start --yes: ", 0), 0u) << missing.error();
}

TEST_F(Switch, AListenerOfAnotherAccountIsNotOurProxy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another account";
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  // Ended and reaped on every way out of the test, a failed ASSERT included.
  kv::testing::ForkedChild listener([&]() -> int {
    if (::setuid(65534) != 0) return 1;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(ports_.proxy_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) return 2;
    [[maybe_unused]] auto n = ::write(ready[1], "x", 1);
    ::pause();
    return 0;
  });
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(probe_proxy_port());
  fault_.set("exit0-no-listen");
  SidecarRequest quick = turn_on_request();
  quick.deadline = 1s;
  const auto started = std::chrono::steady_clock::now();
  Status s = await(run_sidecar(*app_, quick));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(s.ok());
  // Only the request's own limit was waited for.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 30s);
}

TEST_F(Switch, ConcurrentChangesEndInOneConsistentState) {
  auto on = std::async(std::launch::async, [&] { return await(apply_protection(*app_, true)); });
  auto off = std::async(std::launch::async, [&] { return await(apply_protection(*app_, false)); });
  Status a = on.get(), b = off.get();
  EXPECT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(protection_switch(*app_)->busy(), 0u);
  bool listening = probe_proxy_port();
  EXPECT_EQ(flag_bytes(), listening ? R"({"enabled":true})" : R"({"enabled":false})");
}

TEST_F(Switch, AnAbandonedChangeReleasesItsHoldAndLetsTheNextOneRun) {
  using namespace asio::experimental::awaitable_operators;
  persist_protection_flag(*app_, false);
  fault_.set("slow-start");
  fault_seconds_.set("2");
  bool change_won = await([&]() -> asio::awaitable<bool> {
    asio::steady_timer limit(co_await asio::this_coro::executor, 300ms);
    auto r = co_await (apply_protection(*app_, true) || limit.async_wait(asio::use_awaitable));
    co_return r.index() == 0;
  }());
  EXPECT_FALSE(change_won);
  EXPECT_EQ(protection_switch(*app_)->busy(), 0u);
  EXPECT_EQ(flag_bytes(), R"({"enabled":false})");
  fault_.set(nullptr);
  Status next = await(apply_protection(*app_, true));
  EXPECT_TRUE(next.ok()) << next.error();
  EXPECT_EQ(flag_bytes(), R"({"enabled":true})");
}

TEST_F(Switch, RearmStartsTheSidecarFromThePersistedFlag) {
  persist_protection_flag(*app_, true);
  captured_log().take();
  await([&]() -> asio::awaitable<int> {
    co_await rearm_protection(*app_);
    co_return 0;
  }());
  EXPECT_TRUE(probe_proxy_port());
  bool rearmed = false;
  for (const auto& l : captured_log().take()) rearmed |= l.find("re-armed protection from persisted flag") != std::string::npos;
  EXPECT_TRUE(rearmed);
}

// An agent that ended in the middle of a change without recording it (a crash, kill -9)
// leaves protection.json and the proxy disagreeing: the next start follows the saved
// choice, says so once, and leaves an agreeing pair alone.
TEST_F(Switch, AStartBringsTheProxyIntoLineWithTheSavedChoice) {
  struct Case {
    const char* name;
    const char* flag;  // nullptr: no protection.json
    bool proxy_before;
    bool proxy_after;
    const char* logged;  // once; nullptr: no line about the proxy
  } cases[] = {
      {"saved off, proxy running", R"({"enabled":false})", true, false,
       "the proxy is running but protection was saved as off; stopping it to match the saved choice"},
      {"never turned on, proxy running", nullptr, true, false,
       "the proxy is running but protection was saved as off; stopping it to match the saved choice"},
      {"saved on, proxy stopped", R"({"enabled":true})", false, true, "re-armed protection from persisted flag"},
      {"saved off, proxy stopped", R"({"enabled":false})", false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config::protection_json_path());
    if (c.flag) {
      config::ensure_data_dir();
      std::ofstream(config::protection_json_path()) << c.flag;
    }
    auto ran = c.proxy_before ? process::run_hidden(kQuessel, {"start", "--yes"})
                              : process::run_hidden(kQuessel, {"stop"});
    ASSERT_TRUE(ran.success) << ran.output;
    ASSERT_EQ(probe_proxy_port(), c.proxy_before);
    captured_log().take();

    schedule_rearm(*app_);
    // Done once the proxy is where the flag says and no change is held (a task's lines
    // come before its hold ends); an agreeing pair is left as it was.
    auto settled = [&] { return probe_proxy_port() == c.proxy_after && protection_switch(*app_)->busy() == 0; };
    for (int i = 0; i < 600 && !settled(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(settled());
    int seen = 0, stops = 0;
    for (const std::string& line : captured_log().take()) {
      if (c.logged) seen += line.find(c.logged) != std::string::npos;
      stops += line.find("stopping it to match the saved choice") != std::string::npos;
    }
    if (c.logged) EXPECT_EQ(seen, 1);
    else EXPECT_EQ(stops, 0);
    if (c.flag) EXPECT_EQ(flag_bytes(), c.flag);
    else EXPECT_FALSE(fs::exists(config::protection_json_path()));
  }
}

TEST_F(Switch, SupervisorBringsAKilledProxyBack) {
  ASSERT_TRUE(await(apply_protection(*app_, true)).ok());
  std::ofstream(config::data_dir() / "quessel-fault") << "proxy-dies\n";
  for (int i = 0; i < 200 && open(ports_.proxy_port); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_FALSE(open(ports_.proxy_port));
  fs::remove(config::data_dir() / "quessel-fault");
  captured_log().take();
  SupervisorHooks hooks = default_supervisor_hooks();
  SupervisorMemory memory;
  std::uint32_t before = protection_switch(*app_)->proxy_restarts();
  await([&]() -> asio::awaitable<int> {
    co_await supervisor_turn(*app_, hooks, memory);
    co_return 0;
  }());
  EXPECT_TRUE(probe_proxy_port());
  EXPECT_EQ(protection_switch(*app_)->proxy_restarts(), before + 1);
  auto lines = captured_log().take();
  int warn = 0, info = 0;
  for (const auto& l : lines) {
    warn += l.find("WARN quessel_shell_lib::protection: proxy is not running but protection is enabled \xE2\x80\x94 restarting it attempt=1") != std::string::npos;
    info += l.find("proxy restarted by the supervisor revivals=" + std::to_string(before + 1)) != std::string::npos;
  }
  EXPECT_EQ(warn, 1);
  EXPECT_EQ(info, 1);
}

// The proxy dies, the supervisor restarts it with a slow stand-in, and the user turns
// protection off just before the restart and in the middle of it: off must win.
TEST_F(Switch, ATurnOffDuringASupervisorRestartStaysOff) {
  for (auto delay : {0ms, 400ms, 900ms, 150ms}) {
    fault_.set(nullptr);
    ASSERT_TRUE(await(apply_protection(*app_, true)).ok());
    std::ofstream(config::data_dir() / "quessel-fault") << "proxy-dies\n";
    for (int i = 0; i < 200 && open(ports_.proxy_port); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_FALSE(open(ports_.proxy_port));
    fs::remove(config::data_dir() / "quessel-fault");
    fault_.set("slow-start");
    fault_seconds_.set("1");
    SupervisorHooks hooks = default_supervisor_hooks();
    SupervisorMemory memory;
    auto restart = std::async(std::launch::async, [&] {
      return await([&]() -> asio::awaitable<int> {
        co_await supervisor_turn(*app_, hooks, memory);
        co_return 0;
      }());
    });
    std::this_thread::sleep_for(delay);
    Status off = await(apply_protection(*app_, false));
    restart.get();
    EXPECT_TRUE(off.ok()) << off.error();
    // Nor does the supervisor's next look bring it back.
    await([&]() -> asio::awaitable<int> {
      co_await supervisor_turn(*app_, hooks, memory);
      co_return 0;
    }());
    EXPECT_FALSE(probe_proxy_port()) << "delay " << delay.count();
    EXPECT_EQ(flag_bytes(), R"({"enabled":false})");
  }
  fault_seconds_.set(nullptr);
}

// Makes a folder take no new file while the value lives: for root through the immutable
// attribute (a folder's permission bits do not stop root), otherwise by taking away its
// write permission. ok() is false when neither can be done here.
class RefusingNewFiles {
 public:
  explicit RefusingNewFiles(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0500) == 0;
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~RefusingNewFiles() {
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0700);
    } else if (fd_ >= 0) {
      int flags = 0;
      if (ok_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    }
  }
  RefusingNewFiles(const RefusingNewFiles&) = delete;
  RefusingNewFiles& operator=(const RefusingNewFiles&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path dir_;
  int fd_ = -1;
  bool ok_ = false;
};

// A full or read-only data directory: the change happens, the answer says the choice was
// not saved and why, and the supervisor and the status follow the choice, not the file.
TEST_F(Switch, AChoiceThatCannotBeSavedIsReportedAndStillFollowed) {
  ASSERT_TRUE(await(apply_protection(*app_, true)).ok());
  ASSERT_EQ(flag_bytes(), R"({"enabled":true})");
  // A data directory that takes no new file: every save fails, as on a full disk, while
  // the files in it stay readable and writable.
  std::optional<RefusingNewFiles> refusing(std::in_place, config::data_dir());
  if (!refusing->ok()) GTEST_SKIP() << "the data directory cannot be made to refuse new files here";
  const std::string temporary = config::protection_json_path().string() + ".tmp.";

  Status off = await(apply_protection(*app_, false));
  ASSERT_FALSE(off.ok());
  EXPECT_NE(off.error().find("Protection is off, but the choice could not be saved"), std::string::npos) << off.error();
  EXPECT_NE(off.error().find("could not create " + temporary), std::string::npos) << off.error();
  EXPECT_FALSE(probe_proxy_port());
  EXPECT_EQ(flag_bytes(), R"({"enabled":true})");  // stale
  EXPECT_EQ(wanted_protection(*app_).value(), ProtectionFlag::Disabled);
  SupervisorHooks hooks = default_supervisor_hooks();
  SupervisorMemory memory;
  await([&]() -> asio::awaitable<int> {
    co_await supervisor_turn(*app_, hooks, memory);
    co_return 0;
  }());
  EXPECT_FALSE(probe_proxy_port());
  EXPECT_FALSE(refresh_protection_state(*app_).enabled);

  Status on = await(apply_protection(*app_, true));
  ASSERT_FALSE(on.ok());
  EXPECT_NE(on.error().find("Protection is on, but the choice could not be saved"), std::string::npos) << on.error();
  EXPECT_TRUE(probe_proxy_port());
  ProtectionStatus status = refresh_protection_state(*app_);
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.running);

  // Once saving works again the file is the truth again.
  refusing.reset();
  ASSERT_TRUE(await(apply_protection(*app_, false)).ok());
  EXPECT_EQ(flag_bytes(), R"({"enabled":false})");
  EXPECT_EQ(wanted_protection(*app_).value(), ProtectionFlag::Disabled);
}

// Quit during a change: a change that ends within the wait saves itself; one that does
// not is recorded as made, and its sidecar, let go of, finishes it, so protection.json
// and the proxy agree at the next start either way.
TEST_F(Switch, QuitDuringAChangeLeavesTheFlagAndTheProxyAgreeing) {
  auto in_flight = [&](bool enabled) {
    auto done = asio::co_spawn(runtime_.task_executor(), apply_protection(*app_, enabled), asio::use_future);
    for (int i = 0; i < 200 && protection_switch(*app_)->busy() == 0; ++i) std::this_thread::sleep_for(5ms);
    return done;
  };
  fault_seconds_.set("1");
  fault_.set("slow-start");
  // A turn-on that ends within the wait.
  auto on = in_flight(true);
  EXPECT_TRUE(settle_protection_changes(*app_, 10s));
  // Settled means its work is done; the task itself hands back its answer a moment later.
  EXPECT_EQ(on.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(flag_bytes(), R"({"enabled":true})");
  EXPECT_TRUE(probe_proxy_port());

  // A turn-off held up by another sidecar run (its lock): not done within the wait, so
  // it is recorded; once the lock is free its sidecar takes the proxy down.
  const fs::path lock = config::data_dir() / "quessel.lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto off = in_flight(false);
  EXPECT_FALSE(settle_protection_changes(*app_, 300ms));
  EXPECT_EQ(flag_bytes(), R"({"enabled":false})");
  bool logged = false;
  for (const std::string& line : captured_log().take())
    logged |= line.find("quitting during a protection change; recording it as made enabled=false") != std::string::npos;
  EXPECT_TRUE(logged);
  ::close(fd);
  EXPECT_TRUE(off.get().ok());
  EXPECT_FALSE(probe_proxy_port());

  // A slow turn-on, recorded: its sidecar brings the proxy up after the agent is gone.
  fault_seconds_.set("2");
  auto late = in_flight(true);
  EXPECT_FALSE(settle_protection_changes(*app_, 200ms));
  EXPECT_EQ(flag_bytes(), R"({"enabled":true})");
  EXPECT_TRUE(late.get().ok());
  EXPECT_TRUE(probe_proxy_port());
  fault_seconds_.set(nullptr);

  // Nothing in flight: Quit does not wait.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(settle_protection_changes(*app_, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

}  // namespace
}  // namespace kv::shell
