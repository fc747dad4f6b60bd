// Test support: a forked child that cannot outlive its test. It is killed and reaped
// when the value goes, whichever way the test leaves (a failed ASSERT included), and the
// kernel kills it if the test process itself dies (a crash), so CTest never waits for
// a stray child that still holds its output pipe.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

namespace kv::testing {

class ForkedChild {
 public:
  // Forks and runs `body` in the child, which ends with body's value.
  template <class F>
  explicit ForkedChild(F&& body) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(126);  // the parent is gone already
      ::_exit(std::forward<F>(body)());
    }
  }
  ~ForkedChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end by itself; its wait status.
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
};

// For a child that goes on to exec: dies with the test process (call right after fork).
inline void die_with_parent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(126);
}

}  // namespace kv::testing
