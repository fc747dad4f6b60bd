// The single-instance guard over real Unix sockets in a private XDG_RUNTIME_DIR.
#include "kv/platform/single_instance.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "kv/testing/forked_child.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace kv::platform;

namespace {

struct Received {
  std::vector<std::string> args;
  std::string cwd;
};

// A folder under `base` whose path is 100 characters long: with "/<app id>/<app id>-sic.sock"
// after it, the socket's path does not fit an address.
fs::path long_runtime_dir(const fs::path& base) {
  fs::path dir = base / std::string(100 - base.string().size() - 1, 'r');
  fs::create_directory(dir);
  return dir;
}

// What a launch became, as it tells the test.
enum Became : char { kAgent = 'A', kHandedOver = 'H', kGaveUp = 'E', kUnguarded = 'U' };

Became became(const InstanceOutcome& o) {
  if (o.guard) return kAgent;
  if (o.handed_over) return kHandedOver;
  // Neither a guard nor an error: the launch goes on to start an agent without the lock.
  return o.error ? kGaveUp : kUnguarded;
}

// Launches in processes of their own that start together, under one runtime folder: each
// is told the moment to start, spins until that moment plus its own delay (so that
// launches 0 ms apart meet within microseconds), launches and tells what it became. One
// that became the agent holds its guard until told to end, so that a launch that came
// after it can only hand over to it, or wrongly start beside it. Every message is a
// byte or a time, never a pipe's end: children of rounds that run side by side hold
// copies of each other's pipes.
class LaunchRound {
 public:
  using Clock = std::chrono::steady_clock;

  // An empty `runtime` launches without XDG_RUNTIME_DIR.
  LaunchRound(const std::string& app, const fs::path& runtime, const std::vector<std::chrono::microseconds>& delays) {
    for (int* p : {go_, report_, end_}) EXPECT_EQ(pipe(p), 0);
    for (auto delay : delays) {
      children_.push_back(std::make_unique<kv::testing::ForkedChild>([&, delay] {
        if (runtime.empty()) unsetenv("XDG_RUNTIME_DIR");
        else setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        Clock::rep start = 0;
        if (read(go_[0], &start, sizeof start) != sizeof start) return 2;
        const auto at = Clock::time_point(Clock::duration(start)) + delay;
        while (Clock::now() < at) {}
        InstanceOutcome o = acquire_single_instance(app, {"/a"});
        const char what = became(o);
        if (write(report_[1], &what, 1) != 1) return 1;
        char c;
        if (o.guard) while (read(end_[0], &c, 1) < 0 && errno == EINTR) {}
        return 0;
      }));
    }
  }
  ~LaunchRound() {
    children_.clear();
    for (int* p : {go_, report_, end_}) {
      close(p[0]);
      close(p[1]);
    }
  }

  void start(Clock::time_point at) {
    const Clock::rep start = at.time_since_epoch().count();
    for (std::size_t i = 0; i < children_.size(); ++i) {
      EXPECT_EQ(write(go_[1], &start, sizeof start), static_cast<ssize_t>(sizeof start));
    }
  }

  // What the launches became, sorted; then they end.
  std::string results() {
    std::string got;
    while (got.size() < children_.size()) {
      pollfd p{report_[0], POLLIN, 0};
      // Only a guard against a hang: a launch ends within its 5 s deadline.
      if (poll(&p, 1, 30000) != 1) break;
      char c;
      if (read(report_[0], &c, 1) != 1) break;
      got.push_back(c);
    }
    const std::string ends(children_.size(), 'e');
    EXPECT_EQ(write(end_[1], ends.data(), ends.size()), static_cast<ssize_t>(ends.size()));
    for (auto& child : children_) {
      int status = child->wait();
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::sort(got.begin(), got.end());
    return got;
  }

  std::string run() {
    // Far enough ahead for every launch to be waiting for it.
    start(Clock::now() + std::chrono::milliseconds(3));
    return results();
  }

 private:
  int go_[2] = {-1, -1};
  int report_[2] = {-1, -1};
  int end_[2] = {-1, -1};
  std::vector<std::unique_ptr<kv::testing::ForkedChild>> children_;
};

class SingleInstance : public ::testing::Test {
 protected:
  // Hands the first delivery to a future; later ones are counted.
  std::future<Received> expect_handover(InstanceGuard& guard) {
    auto promise = std::make_shared<std::promise<Received>>();
    auto future = promise->get_future();
    guard.set_callback([promise, this](std::vector<std::string> args, std::string cwd) {
      if (deliveries_++ == 0) promise->set_value({std::move(args), std::move(cwd)});
    });
    return future;
  }

  static Received wait(std::future<Received>& f) {
    // Only a guard against a hang; the hand-over is acknowledged before acquire returns.
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "no hand-over arrived";
      return {};
    }
    return f.get();
  }

  const std::string app_ = "com.kestrelon.test";
  kv::testing::TempDir runtime_dir_;
  const fs::path runtime_ = runtime_dir_.path;
  kv::testing::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.string()};
  std::atomic<int> deliveries_{0};
};

TEST_F(SingleInstance, SecondLaunchHandsOverItsArgumentsAndWorkingDirectory) {
  InstanceOutcome first = acquire_single_instance(app_, {"/opt/kv/quessel-shell"});
  ASSERT_FALSE(first.handed_over);
  ASSERT_TRUE(first.guard);
  auto got = expect_handover(*first.guard);

  InstanceOutcome second = acquire_single_instance(app_, {"/opt/kv/quessel-shell", "--minimized", "a b"});
  EXPECT_TRUE(second.handed_over);
  EXPECT_FALSE(second.guard);
  Received r = wait(got);
  EXPECT_EQ(r.args, (std::vector<std::string>{"/opt/kv/quessel-shell", "--minimized", "a b"}));
  EXPECT_EQ(r.cwd, fs::current_path().string());

  struct stat st {};
  ASSERT_EQ(stat((runtime_ / app_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstance, HandOverBeforeTheCallbackIsSetIsKept) {
  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  ASSERT_TRUE(acquire_single_instance(app_, {"/a", "early"}).handed_over);
  auto got = expect_handover(*first.guard);
  EXPECT_EQ(wait(got).args, (std::vector<std::string>{"/a", "early"}));
}

// Two launches close together: the second once found the lock held while the first had
// not begun to listen, took it for an instance still starting and went on as a second
// agent. Whatever the gap and whichever socket, exactly one becomes the agent and the
// other hands over to it.
TEST_F(SingleInstance, LaunchesMillisecondsApartMakeExactlyOneAgent) {
  using std::chrono::microseconds;
  // Each pair under a runtime folder of its own, every pair of a round side by side.
  struct Pair {
    kv::testing::TempDir runtime;
    fs::path dir;
    int apart_ms;
  };
  std::vector<std::unique_ptr<Pair>> pairs;
  for (bool long_path : {false, true}) {
    for (int apart_ms : {0, 1, 2}) {
      auto& pair = *pairs.emplace_back(std::make_unique<Pair>());
      pair.dir = long_path ? long_runtime_dir(pair.runtime.path) : pair.runtime.path;
      pair.apart_ms = apart_ms;
    }
  }
  for (int round = 0; round < 12; ++round) {
    std::vector<std::unique_ptr<LaunchRound>> launches;
    for (const auto& pair : pairs) {
      launches.push_back(std::make_unique<LaunchRound>(
          app_, pair->dir, std::vector<microseconds>{microseconds(0), microseconds(pair->apart_ms * 1000)}));
    }
    const auto start = LaunchRound::Clock::now() + std::chrono::milliseconds(3);
    for (auto& l : launches) l->start(start);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      EXPECT_EQ(launches[i]->results(), std::string({kAgent, kHandedOver}))
          << pairs[i]->dir << ", " << pairs[i]->apart_ms << " ms apart, round " << round;
    }
  }
}

// An account that bound first the abstract name a launch once computed from the app id,
// the uid and the lock file kept the instance from listening, and every later launch
// became an agent of its own; had it answered, it would have been sent the hand-overs.
TEST_F(SingleInstance, AnotherAccountCannotTakeTheAbstractNameFirst) {
  const fs::path runtime = long_runtime_dir(runtime_);
  runtime_env_.set(runtime.string());
  auto dir = instance_dir(app_);
  ASSERT_TRUE(dir);
  struct stat st {};
  {
    int fd = open((*dir / (app_ + "-sim.lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    close(fd);
  }
  const std::string name = app_ + "-" + std::to_string(getuid()) + "-" + std::to_string(st.st_dev) + "-" +
                           std::to_string(st.st_ino) + "-sic";
  int ready[2], end[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(end), 0);
  // Another user when the test may change users; else this user's own squatter, whose
  // name the instance could no more bind.
  kv::testing::ForkedChild squatter([&] {
    close(ready[0]);
    close(end[1]);
    if (getuid() == 0) {
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) return 2;
      prctl(PR_SET_PDEATHSIG, SIGKILL);  // a change of user clears it
    }
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 16) != 0) return 3;
    if (write(ready[1], "r", 1) != 1) return 4;
    char c;
    while (read(end[0], &c, 1) < 0 && errno == EINTR) {}
    // A connection waiting to be accepted: a launch came to it.
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, 0) == 0 ? 0 : 1;
  });
  close(ready[1]);
  close(end[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1) << "the squatter could not bind";
  close(ready[0]);

  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  auto got = expect_handover(*first.guard);
  for (int i = 0; i < 3; ++i) {
    LaunchRound launch(app_, runtime, {std::chrono::microseconds(0)});
    EXPECT_EQ(launch.run(), std::string({kHandedOver}));
  }
  EXPECT_EQ(wait(got).args, (std::vector<std::string>{"/a"}));
  close(end[1]);
  int status = squatter.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": the squatter was reached";
}

TEST_F(SingleInstance, ReleaseLetsTheNextLaunchBecomeTheInstance) {
  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  first.guard->release();
  EXPECT_FALSE(fs::exists(runtime_ / app_ / (app_ + "-sic.sock")));
  InstanceOutcome next = acquire_single_instance(app_, {"/a"});
  EXPECT_FALSE(next.handed_over);
  EXPECT_TRUE(next.guard);
}

// A runtime folder so long that "<dir>/<app id>/<app id>-sic.sock" does not fit a socket
// address once left the instance without a listener, and every later launch started a
// second agent. Now it listens on an abstract socket: a second launch, in this process
// or another, hands over.
TEST_F(SingleInstance, ARuntimeFolderTooLongForASocketPathStillHandsOver) {
  fs::path long_dir = runtime_ / std::string(100 - runtime_.string().size() - 1, 'r');
  ASSERT_EQ(long_dir.string().size(), 100u);
  fs::create_directory(long_dir);
  setenv("XDG_RUNTIME_DIR", long_dir.c_str(), 1);
  ASSERT_GE((long_dir / app_ / (app_ + "-sic.sock")).string().size(), sizeof(sockaddr_un{}.sun_path));

  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  auto got = expect_handover(*first.guard);
  kv::testing::ForkedChild launch([&] {
    InstanceOutcome o = acquire_single_instance(app_, {"/a", "from another process"});
    return o.handed_over && !o.guard && !o.error ? 0 : 1;
  });
  int status = launch.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(wait(got).args, (std::vector<std::string>{"/a", "from another process"}));
  InstanceOutcome second = acquire_single_instance(app_, {"/a"});
  EXPECT_TRUE(second.handed_over);
  EXPECT_FALSE(second.guard);

  // Released, the name is free for the next instance, which is answered in turn.
  first.guard->release();
  InstanceOutcome next = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(next.guard);
  EXPECT_TRUE(acquire_single_instance(app_, {"/a"}).handed_over);
}

// A relaunch lets go of the guard; when its new process does not start the guard is taken
// back, unless another launch took it meanwhile. On an abstract socket the guard taken
// back tells its new name through the lock file.
TEST_F(SingleInstance, AReleasedGuardCanBeTakenBack) {
  for (const fs::path& dir : {runtime_, long_runtime_dir(runtime_)}) {
    SCOPED_TRACE(dir);
    runtime_env_.set(dir.string());
    deliveries_ = 0;
    InstanceOutcome first = acquire_single_instance(app_, {"/a"});
    ASSERT_TRUE(first.guard);
    EXPECT_TRUE(first.guard->take_back());  // held: nothing to do
    auto got = expect_handover(*first.guard);
    first.guard->release();
    ASSERT_TRUE(first.guard->take_back());
    InstanceOutcome second = acquire_single_instance(app_, {"/a", "after"});
    EXPECT_TRUE(second.handed_over);
    EXPECT_FALSE(second.guard);
    EXPECT_EQ(wait(got).args, (std::vector<std::string>{"/a", "after"}));

    first.guard->release();
    InstanceOutcome other = acquire_single_instance(app_, {"/a"});
    ASSERT_TRUE(other.guard);
    kv::Status back = first.guard->take_back();
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error(), "another launch holds the single-instance lock");
  }
}

TEST_F(SingleInstance, MessagesWithAnotherTagAreIgnored) {
  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  auto got = expect_handover(*first.guard);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = (runtime_ / app_ / (app_ + "-sic.sock")).string();
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string text = encode_handover("/", {"/a", "wrong-tag"});
  std::string msg = {7, 0, 0, 0, static_cast<char>(text.size()), 0, 0, 0};
  msg += text;
  ASSERT_EQ(send(s, msg.data(), msg.size(), 0), static_cast<ssize_t>(msg.size()));
  char ack = 0;
  ASSERT_EQ(recv(s, &ack, 1, 0), 1);
  close(s);
  ASSERT_TRUE(acquire_single_instance(app_, {"/a", "right"}).handed_over);
  EXPECT_EQ(wait(got).args, (std::vector<std::string>{"/a", "right"}));
  EXPECT_EQ(deliveries_, 1);
}

// Idle connections and a client that sends one byte at a time once made a real second
// launch wait behind them and then start a second agent.
TEST_F(SingleInstance, IdleAndSlowClientsNeverDelayARealSecondLaunch) {
  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  auto got = expect_handover(*first.guard);
  const std::string path = (runtime_ / app_ / (app_ + "-sic.sock")).string();
  auto connect_one = [&] {
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return s;
  };
  std::vector<int> idle;
  for (int i = 0; i < 50; ++i) idle.push_back(connect_one());
  int slow = connect_one();
  std::atomic<bool> stop{false}, dribbling{false};
  std::thread dribble([&] {
    // A valid header announcing a large body, one byte every 1.5 s.
    const std::string msg = std::string("\x06\x06\0\0\0\x10\0\0", 8) + std::string(4096, 'x');
    for (std::size_t i = 0; i < msg.size() && !stop; ++i) {
      if (send(slow, &msg[i], 1, MSG_NOSIGNAL) != 1) break;
      dribbling = true;
      for (int t = 0; t < 15 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The second launch comes once the slow sender is under way.
  for (int i = 0; i < 500 && !dribbling; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(dribbling) << "the slow sender could not send";
  const auto start = std::chrono::steady_clock::now();
  InstanceOutcome second = acquire_single_instance(app_, {"/a", "real"});
  const auto took = std::chrono::steady_clock::now() - start;
  stop = true;
  dribble.join();
  for (int s : idle) close(s);
  close(slow);
  ASSERT_TRUE(second.handed_over);
  EXPECT_FALSE(second.guard);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_EQ(wait(got).args, (std::vector<std::string>{"/a", "real"}));
}

// 200 same-user connections that send nothing, opened again as the server drops them,
// once pushed real second launches out of the server's slots, and each one that lost its
// slot started a second agent.
TEST_F(SingleInstance, IdleConnectionsNeverTurnASecondLaunchIntoASecondInstance) {
  InstanceOutcome first = acquire_single_instance(app_, {"/a"});
  ASSERT_TRUE(first.guard);
  first.guard->set_callback([this](std::vector<std::string>, std::string) { ++deliveries_; });
  const std::string path = (runtime_ / app_ / (app_ + "-sic.sock")).string();
  std::atomic<bool> stop{false}, flooding{false};
  std::thread flood([&] {
    std::vector<pollfd> open;
    while (!stop) {
      while (open.size() < 200) {
        int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          close(s);
          break;
        }
        open.push_back({s, POLLIN, 0});
      }
      if (open.size() == 200) flooding = true;
      // Replaced as soon as the server drops them.
      poll(open.data(), open.size(), 5);
      std::erase_if(open, [](const pollfd& p) {
        if (p.revents == 0) return false;
        close(p.fd);
        return true;
      });
    }
    for (auto& p : open) close(p.fd);
  });
  // The launches come once all 200 idle connections are open at once.
  for (int i = 0; i < 1000 && !flooding; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  enum { kHandedOver = 0, kSecondInstance = 1, kRefused = 2 };
  int outcomes[3] = {0, 0, 0};
  for (int i = 0; i < 20; ++i) {
    kv::testing::ForkedChild launch([&] {
      // Without a hand-over or an error the launch goes on to start an agent of its own.
      InstanceOutcome o = acquire_single_instance(app_, {"/a", "launch"});
      if (o.handed_over) return kHandedOver;
      return o.error ? kRefused : kSecondInstance;
    });
    int status = launch.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    ASSERT_LT(WEXITSTATUS(status), 3);
    ++outcomes[WEXITSTATUS(status)];
  }
  stop = true;
  flood.join();
  EXPECT_EQ(outcomes[kSecondInstance], 0);
  EXPECT_EQ(outcomes[kHandedOver], 20) << outcomes[kRefused] << " launches gave up";
  for (int i = 0; i < 100 && deliveries_ < outcomes[kHandedOver]; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(deliveries_, outcomes[kHandedOver]);
}

// An instance that holds the lock but never answers: one that never listens (once taken
// for an instance still starting, and the launch went on as a second agent), one that
// listens and never acknowledges (hung), one whose socket path is too long and that
// never tells its abstract name. A launch gives up within its deadline and says so,
// rather than becoming a second agent. The launches wait side by side.
TEST_F(SingleInstance, AnInstanceThatNeverAnswersIsNotJoinedByASecondAgent) {
  struct Holder {
    const char* what;
    bool long_path;
    bool listens;
  };
  const Holder holders[] = {
      {"never listens", false, false},
      {"listens, never answers", false, true},
      {"never tells its abstract name", true, false},
  };
  struct Held {
    kv::testing::TempDir runtime;
    fs::path dir;
    int lock = -1;
    int listener = -1;
    std::unique_ptr<kv::testing::ForkedChild> launch;
    ~Held() {
      launch.reset();
      if (listener >= 0) close(listener);
      if (lock >= 0) close(lock);
    }
  };
  std::vector<std::unique_ptr<Held>> held;
  for (const Holder& h : holders) {
    auto& x = *held.emplace_back(std::make_unique<Held>());
    x.dir = h.long_path ? long_runtime_dir(x.runtime.path) : x.runtime.path;
    ASSERT_EQ(mkdir((x.dir / app_).c_str(), 0700), 0);
    x.lock = open((x.dir / app_ / (app_ + "-sim.lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(x.lock, 0);
    ASSERT_EQ(flock(x.lock, LOCK_EX | LOCK_NB), 0);
    if (h.listens) {
      x.listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, (x.dir / app_ / (app_ + "-sic.sock")).c_str());
      ASSERT_EQ(bind(x.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(listen(x.listener, 16), 0);
    }
  }
  for (auto& x : held) {
    x->launch = std::make_unique<kv::testing::ForkedChild>([&] {
      setenv("XDG_RUNTIME_DIR", x->dir.c_str(), 1);
      const auto start = std::chrono::steady_clock::now();
      InstanceOutcome o = acquire_single_instance(app_, {"/a"});
      const auto took = std::chrono::steady_clock::now() - start;
      if (became(o) != kGaveUp) return 1;
      if (o.error != "another instance of the agent is running but did not take the hand-over within 5 s") return 2;
      return took >= std::chrono::milliseconds(4500) && took < std::chrono::seconds(8) ? 0 : 3;
    });
  }
  for (std::size_t i = 0; i < held.size(); ++i) {
    int status = held[i]->launch->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << holders[i].what << ": " << (WIFEXITED(status) ? WEXITSTATUS(status) : status);
  }
}

TEST_F(SingleInstance, FolderMustBeOursAndPrivate) {
  fs::path dir = runtime_ / app_;
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(*instance_dir(app_), dir);
  struct stat st {};
  stat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  fs::remove(dir);
  fs::create_directory_symlink("/tmp", dir);
  EXPECT_FALSE(instance_dir(app_));
  fs::remove(dir);

  if (getuid() == 0) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    auto r = instance_dir(app_);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("another user"), std::string::npos);
  }
}

// Without XDG_RUNTIME_DIR the folder was /tmp/<app id>-<uid>, which any account can make
// first; the launch then found it not ours and went on unguarded, so every launch became
// an agent. The folder is now in the home, and another account's /tmp folder is not
// looked at.
TEST_F(SingleInstance, WithoutRuntimeDirTheFolderIsAPrivateOneInTheHome) {
  runtime_env_.set(nullptr);
  kv::testing::TempDir home;
  kv::testing::ScopedEnv home_env("HOME", home.path.string());
  const std::string app = "com.kestrelon.test-" + std::to_string(getpid());
  const fs::path tmp_folder = fs::path("/tmp") / (app + "-" + std::to_string(getuid()));
  if (getuid() == 0) {
    ASSERT_EQ(mkdir(tmp_folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(tmp_folder.c_str(), 65534, 65534), 0);
  }
  struct RemoveTmpFolder {
    fs::path path;
    ~RemoveTmpFolder() { fs::remove_all(path); }
  } remove_tmp_folder{tmp_folder};

  auto dir = instance_dir(app);
  ASSERT_TRUE(dir) << dir.error();
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(*dir, home.path / ".kestrelon" / (app + "-" + host));
  for (const fs::path& made : {home.path / ".kestrelon", *dir}) {
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0) << made;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    EXPECT_EQ(st.st_uid, getuid()) << made;
  }

  if (getuid() != 0) {
    EXPECT_FALSE(fs::exists(tmp_folder));
  }

  // Launches in processes of their own, side by side: one agent, the rest hand over.
  for (int round = 0; round < 4; ++round) {
    LaunchRound launches(app, fs::path(), {std::chrono::microseconds(0), std::chrono::microseconds(round * 500),
                                           std::chrono::microseconds(2000)});
    EXPECT_EQ(launches.run(), std::string({kAgent, kHandedOver, kHandedOver})) << "round " << round;
  }
}

// A launch that cannot set the guard up once went on as an agent without it, so nothing
// kept a second one from starting. Whatever keeps the guard from being set up, the launch
// ends with an error naming the cause.
TEST_F(SingleInstance, ALaunchWithoutAGuardNeverBecomesAnAgent) {
  const fs::path folder = runtime_ / app_;
  const fs::path lock = folder / (app_ + "-sim.lock");
  kv::testing::TempDir home;
  kv::testing::ScopedEnv home_env("HOME", home.path.string());
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string cause;  // in the error
    bool needs_root = false;  // to give a folder to another user
  };
  const Case cases[] = {
      {"the folder is a link", [&] { fs::create_directory_symlink("/tmp", folder); }, "Not a directory"},
      {"the folder is a file", [&] { std::ofstream(folder) << "x"; }, "Not a directory"},
      {"the lock file is a folder", [&] { fs::create_directories(lock); }, "Is a directory"},
      {"the lock file is a link",
       [&] {
         fs::create_directory(folder);
         fs::create_symlink(home.path / "elsewhere", lock);
       },
       "Too many levels of symbolic links"},
      {"the folder belongs to another user",
       [&] {
         ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
         ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
       },
       "belongs to another user", true},
      {"no runtime folder and the home is a file",
       [&] {
         runtime_env_.set(nullptr);
         std::ofstream(home.path / "file") << "x";
         setenv("HOME", (home.path / "file").c_str(), 1);
       },
       "could not create"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && getuid() != 0) continue;
    runtime_env_.set(runtime_.string());
    home_env.set(home.path.string());
    fs::remove_all(folder);
    c.plant();
    InstanceOutcome o = acquire_single_instance(app_, {"/a"});
    EXPECT_EQ(became(o), kGaveUp);
    ASSERT_TRUE(o.error);
    EXPECT_TRUE(o.error->starts_with("cannot set up the single-instance lock: ")) << *o.error;
    EXPECT_NE(o.error->find(c.cause), std::string::npos) << *o.error;
  }
}

TEST(Handover, TextFormatAndDecoding) {
  EXPECT_EQ(encode_handover("/home/ann", {"/opt/q", "-x"}), std::string("/home/ann|/opt/q|-x\0", 20));
  struct Case {
    std::string bytes;
    std::string cwd;
    std::vector<std::string> args;
  } cases[] = {
      {std::string("/w|/p|a\0ignored", 15), "/w", {"/p", "a"}},
      {"/w|/p", "/w", {"/p"}},
      {std::string("|/p\0", 4), "", {"/p"}},
      {std::string("/w|/p|", 6), "/w", {"/p", ""}},
      {"/w|/p|caf\xc3\xa9", "/w", {"/p", "caf\xc3\xa9"}},
      {"/w|/p|bad\xff\xfe", "/w", {"/p", "bad\xef\xbf\xbd\xef\xbf\xbd"}},
      {"/w|/p|\xe2\x82", "/w", {"/p", "\xef\xbf\xbd"}},            // truncated sequence: one U+FFFD
      {"/w|/p|\xed\xa0\x80", "/w", {"/p", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"}},  // no surrogates
  };
  for (const auto& c : cases) {
    Handover h = decode_handover(c.bytes);
    EXPECT_EQ(h.cwd, c.cwd) << c.bytes;
    EXPECT_EQ(h.args, c.args) << c.bytes;
  }
}

}  // namespace
