// The agent's end by Quit or by the signals that end a session, in a real process: a
// logout's SIGTERM is followed by SIGHUP within milliseconds, so whatever comes first
// runs the clean-up and whatever comes during it must neither run it again nor end the
// process before it is done.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <linux/sockios.h>

#include "core/runtime.h"
#include "core/termination.h"
#include "kv/testing/forked_child.h"

namespace kv::shell {
namespace {

constexpr int kQuit = -1;  // a step that is Quit rather than a signal

// One byte from `fd` within 10 s; '\0' for none (the other end closed, or nothing came).
char receive(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c = 0;
  if (::poll(&p, 1, 10000) != 1) return '\0';
  return ::read(fd, &c, 1) == 1 ? c : '\0';
}

void send_byte(int fd, char c) { (void)::send(fd, &c, 1, MSG_NOSIGNAL); }

// Whether `signal` waits to be delivered to the process `pid` (its shared pending set).
bool pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("ShdPnd:", 0) != 0) continue;
    unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
    return (mask >> (signal - 1)) & 1;
  }
  return false;
}

// Waits, by looking every millisecond for up to 10 s, until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

struct SocketPair {
  int ours = -1, theirs = -1;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) ours = fds[0], theirs = fds[1];
  }
  ~SocketPair() {
    if (ours >= 0) ::close(ours);
    if (theirs >= 0) ::close(theirs);
  }
  void close_theirs() {
    ::close(theirs);
    theirs = -1;
  }
};

TEST(Termination, TheFirstEndRunsTheCleanUpOnceAndTheProcessEndsItsWay) {
  struct Case {
    const char* name;
    int ignored_at_start;     // a signal the process starts with ignored, or 0 for none
    std::vector<int> steps;   // signals, or Quit, in this order
    int ends_by;              // the signal the process ends by; 0: exit 0 (Quit)
  } cases[] = {
      {"a logout: SIGTERM, then SIGHUP", 0, {SIGTERM, SIGHUP}, SIGTERM},
      {"three different signals", 0, {SIGHUP, SIGINT, SIGTERM}, SIGHUP},
      {"the same signal three times", 0, {SIGINT, SIGINT, SIGINT}, SIGINT},
      {"Quit during a signal's clean-up", 0, {SIGTERM, kQuit}, SIGTERM},
      {"signals during Quit's clean-up", 0, {kQuit, SIGTERM, SIGHUP}, 0},
      {"SIGHUP ignored from the start (nohup)", SIGHUP, {SIGHUP, SIGTERM}, SIGTERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clean-up says 'b' when it begins, waits for a byte, then says 'd'; the process
    // says 'r' once its signals are caught. Quit is a byte on the other channel.
    SocketPair cleanup, quit;
    ASSERT_GE(cleanup.ours, 0);
    ASSERT_GE(quit.ours, 0);
    kv::testing::ForkedChild agent([&]() -> int {
      if (c.ignored_at_start) std::signal(c.ignored_at_start, SIG_IGN);
      Runtime runtime(2, 2);
      const int fd = cleanup.theirs;
      Termination ending(runtime, [fd] {
        send_byte(fd, 'b');
        char go = 0;
        while (::read(fd, &go, 1) < 0 && errno == EINTR) {
        }
        send_byte(fd, 'd');
      });
      send_byte(fd, 'r');
      // The main thread, as start-up's once its loop has ended by Quit.
      char command = 0;
      ssize_t n;
      while ((n = ::read(quit.theirs, &command, 1)) < 0 && errno == EINTR) {
      }
      if (n == 1) {
        ending.clean_up();
        ::_exit(0);  // as start-up ends: no destructor waits for the runtime's workers
      }
      for (;;) ::pause();
    });
    cleanup.close_theirs();
    quit.close_theirs();
    ASSERT_EQ(receive(cleanup.ours), 'r');

    bool begun = false;
    for (int step : c.steps) {
      if (step == kQuit) {
        send_byte(quit.ours, 'q');
        // Read by the process: its main thread goes on into Quit's clean-up.
        auto unread = [&] {
          int n = 0;
          return ::ioctl(quit.ours, SIOCOUTQ, &n) == 0 ? n : -1;
        };
        if (begun) {
          ASSERT_TRUE(eventually([&] { return unread() == 0; }));
        }
      } else {
        ASSERT_EQ(::kill(agent.pid(), step), 0);
        // Taken by the process (caught, ignored, or its end) before the next step.
        if (begun || step == c.ignored_at_start) {
          ASSERT_TRUE(eventually([&] { return !pending(agent.pid(), step); }));
        }
      }
      if (!begun && step != c.ignored_at_start) {
        ASSERT_EQ(receive(cleanup.ours), 'b');
        begun = true;
      }
    }
    send_byte(cleanup.ours, 'g');
    // Done, and not begun again: the process ends without another word.
    EXPECT_EQ(receive(cleanup.ours), 'd');
    const char after = receive(cleanup.ours);
    EXPECT_EQ(after, '\0');
    if (after != '\0') continue;  // a second clean-up waits: the child is killed
    int status = agent.wait();
    if (c.ends_by) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.ends_by) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

}  // namespace
}  // namespace kv::shell
