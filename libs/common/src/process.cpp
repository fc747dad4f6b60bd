#include "kv/process.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace kv::process {
namespace {

using Clock = std::chrono::steady_clock;

struct Spawned {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A program's argument vector for execv: the path itself, then the arguments. The
// pointers point into `store`, so an Argv is built in place and never moved.
struct Argv {
  Argv(const std::string& prog, const std::vector<std::string>& args) : store{prog} {
    store.insert(store.end(), args.begin(), args.end());
    for (auto& a : store) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
  }
  Argv(const Argv&) = delete;
  Argv& operator=(const Argv&) = delete;
  std::vector<std::string> store;
  std::vector<char*> ptrs;
};

// The child's side of fork + exec: a clean signal state, the three standard streams
// (standard input closed when `in` is negative), the one descriptor handed over as 3 when
// `pass` is not negative, nothing else of the parent open but the close-on-exec status
// pipe, which reports a failed exec. Async-signal-safe calls only.
[[noreturn]] void exec_child(const std::string& prog, Argv& argv, int in, int out, int err, int status_fd,
                             int pass = -1) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (in >= 0) ::dup2(in, 0);
  else ::close(0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  int first_closed = 3;
  if (pass >= 0) {
    // The status pipe moves out of the way first, so the handed-over descriptor can be 3.
    if (status_fd <= 3) status_fd = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 4);
    if (pass == 3) ::fcntl(3, F_SETFD, 0);
    else ::dup2(pass, 3);
    first_closed = 4;
  }
  if (status_fd > first_closed) ::close_range(first_closed, status_fd - 1, 0);
  ::close_range(status_fd + 1, ~0U, 0);
  ::execv(prog.c_str(), argv.ptrs.data());
  int e = errno;
  [[maybe_unused]] auto n = ::write(status_fd, &e, sizeof e);
  ::_exit(127);
}

// fork + exec with the pipes in place. Everything the child needs is prepared before
// fork: between fork and exec only async-signal-safe calls are made.
Result<Spawned> start(const std::filesystem::path& program, const std::vector<std::string>& args, int pass = -1) {
  if (!program.is_absolute()) return err("the program path is not absolute: " + program.string());
  std::string prog = program.string();
  Argv argv(prog, args);

  int out[2], errp[2], status[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return err(std::strerror(errno));
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]);
    return err(std::strerror(e));
  }
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]), ::close(out[1]), ::close(errp[0]), ::close(errp[1]);
    return err(std::strerror(e));
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Nothing else of the parent (sockets, lock files) leaks into the child.
    exec_child(prog, argv, devnull, out[1], errp[1], status[1], pass);
  }
  int fork_errno = errno;
  if (devnull >= 0) ::close(devnull);
  ::close(out[1]);
  ::close(errp[1]);
  ::close(status[1]);
  if (pid < 0) {
    ::close(out[0]), ::close(errp[0]), ::close(status[0]);
    return err(std::strerror(fork_errno));
  }
  // Also from the parent, so a kill of the group cannot race the child's own setpgid.
  ::setpgid(pid, pid);
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) {
    ::close(out[0]), ::close(errp[0]);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return err(std::strerror(exec_errno));
  }
  return Spawned{pid, out[0], errp[0]};
}

std::optional<int> exit_code_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

// Reads what is available now; false at end of stream or on a read error.
bool read_some(int fd, std::string& into) {
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

void kill_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

}  // namespace

std::string timeout_text(const std::filesystem::path& program, const std::vector<std::string>& args,
                         long long seconds) {
  std::string joined;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  return "`" + program.string() + " " + joined + "` did not finish within " + std::to_string(seconds) +
         "s and was killed. If this is `certutil -addstore`, it is most likely blocked on a "
         "trust-confirmation dialog that nothing can answer.";
}

HiddenResult run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                        std::chrono::milliseconds deadline) {
  auto started = start(program, args);
  if (!started) {
    HiddenResult failed;
    failed.output = started.error();
    return failed;
  }
  Spawned c = *started;
  const auto end = Clock::now() + deadline;
  std::string out, errs, noted;
  std::optional<int> wait_status;
  bool timed_out = false;

  // Reads both pipes and asks every 50 ms whether the program has ended.
  while (true) {
    if (!wait_status) {
      int st;
      pid_t r = ::waitpid(c.pid, &st, WNOHANG);
      if (r == c.pid) {
        wait_status = st;
      } else if (r < 0 && errno != EINTR) {
        noted = std::strerror(errno);
        kill_group(c.pid);
        break;
      }
    }
    if (c.out < 0 && c.err < 0 && wait_status) break;
    if (Clock::now() >= end) {
      if (!wait_status) {
        kill_group(c.pid);
        int st;
        while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
        }
        timed_out = true;
        noted = timeout_text(program, args,
                             std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
      }
      // A descendant outside the group may still hold a pipe; stop reading here.
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (c.out >= 0) fds[n++] = {c.out, POLLIN, 0};
    if (c.err >= 0) fds[n++] = {c.err, POLLIN, 0};
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), 50);
    if (pr <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      bool is_out = fds[i].fd == c.out;
      if (!read_some(fds[i].fd, is_out ? out : errs)) close_fd(is_out ? c.out : c.err);
    }
  }
  close_fd(c.out);
  close_fd(c.err);
  if (!wait_status && noted.empty()) {
    int st;
    while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  HiddenResult r;
  r.output = out + errs + noted;
  r.success = noted.empty() && wait_status && exit_code_of(*wait_status) == 0;
  r.timed_out = timed_out;
  if (wait_status && WIFEXITED(*wait_status)) r.exit_code = WEXITSTATUS(*wait_status);
  if (wait_status && WIFSIGNALED(*wait_status)) r.signal = WTERMSIG(*wait_status);
  return r;
}

struct ChildProcess::Shared {
  pid_t pid = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ChildEvent> events;
  int open_sources = 3;  // two pipes and the exit
  int open_pipes = 2;
  bool released = false;

  void push(ChildEvent e) {
    std::lock_guard l(mu);
    if (!released) events.push_back(std::move(e));
    cv.notify_all();
  }
  void source_done() {
    std::lock_guard l(mu);
    --open_sources;
    cv.notify_all();
  }
};

namespace {

// Cuts complete lines off the front of `buf`. A line ends at a line feed, or at a
// carriage return that no line feed follows; a trailing carriage return waits for the
// next byte unless the stream is over. `scanned`: how much of `buf` earlier calls found
// no line end in, so that a long line arriving in many reads is looked through once.
std::vector<std::string> take_lines(std::string& buf, bool at_end, size_t& scanned) {
  std::vector<std::string> lines;
  size_t start = 0;
  size_t i = scanned;
  for (; i < buf.size(); ++i) {
    if (buf[i] == '\n') {
      lines.push_back(buf.substr(start, i + 1 - start));
      start = i + 1;
    } else if (buf[i] == '\r') {
      if (i + 1 < buf.size()) {
        if (buf[i + 1] != '\n') {
          lines.push_back(buf.substr(start, i + 1 - start));
          start = i + 1;
        }
      } else if (at_end) {
        lines.push_back(buf.substr(start, i + 1 - start));
        start = i + 1;
      } else {
        break;
      }
    }
  }
  buf.erase(0, start);
  scanned = i - start;
  if (at_end && !buf.empty()) {
    lines.push_back(buf);
    buf.clear();
    scanned = 0;
  }
  return lines;
}

void pump(std::shared_ptr<ChildProcess::Shared> s, int fd, ChildEvent::Kind kind) {
  std::string buf;
  size_t scanned = 0;
  while (true) {
    bool more = read_some(fd, buf);
    for (auto& line : take_lines(buf, !more, scanned)) s->push({kind, std::move(line), std::nullopt});
    if (!more) break;
  }
  ::close(fd);
  {
    std::lock_guard l(s->mu);
    --s->open_pipes;
  }
  s->source_done();
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::spawn(const std::filesystem::path& program,
                                                          const std::vector<std::string>& args, SpawnOptions options) {
  auto started = start(program, args, options.pass_fd);
  if (!started) return err(started.error());
  auto s = std::make_shared<Shared>();
  s->pid = started->pid;
  std::thread(pump, s, started->out, ChildEvent::Kind::Stdout).detach();
  std::thread(pump, s, started->err, ChildEvent::Kind::Stderr).detach();
  std::thread([s] {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(s->pid, &st, 0)) < 0 && errno == EINTR) {
    }
    {
      // The end comes after the child's last output lines, unless a descendant keeps
      // the pipes open: then it comes after a short grace.
      std::unique_lock l(s->mu);
      s->cv.wait_for(l, std::chrono::seconds(1), [&] { return s->open_pipes == 0; });
    }
    if (r == s->pid) s->push({ChildEvent::Kind::Terminated, {}, exit_code_of(st)});
    else s->push({ChildEvent::Kind::Error, std::strerror(errno), std::nullopt});
    s->source_done();
  }).detach();
  return std::unique_ptr<ChildProcess>(new ChildProcess(s));
}

ChildProcess::~ChildProcess() {
  std::lock_guard l(shared_->mu);
  shared_->released = true;
  shared_->events.clear();
}

int ChildProcess::pid() const { return shared_->pid; }

std::optional<ChildEvent> ChildProcess::next_event(std::chrono::milliseconds timeout) {
  std::unique_lock l(shared_->mu);
  shared_->cv.wait_for(l, timeout, [&] { return !shared_->events.empty() || shared_->open_sources == 0; });
  if (shared_->events.empty()) return std::nullopt;
  ChildEvent e = std::move(shared_->events.front());
  shared_->events.pop_front();
  return e;
}

bool ChildProcess::finished() const {
  std::lock_guard l(shared_->mu);
  return shared_->open_sources == 0 && shared_->events.empty();
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  if (!program.is_absolute()) return err("the program path is not absolute: " + program.string());
  std::string prog = program.string();
  Argv argv(prog, args);

  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return err(std::strerror(errno));
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    int e = errno;
    ::close(status[0]), ::close(status[1]);
    return err(std::strerror(e));
  }
  // Two forks: the middle process ends at once and is reaped here, so the program is
  // nobody's child of ours and never stays a zombie. Between fork and exec only
  // async-signal-safe calls.
  pid_t middle = ::fork();
  if (middle == 0) {
    ::setsid();
    pid_t pid = ::fork();
    if (pid != 0) {
      if (pid < 0) {
        int e = errno;
        [[maybe_unused]] auto n = ::write(status[1], &e, sizeof e);
      }
      ::_exit(0);
    }
    exec_child(prog, argv, devnull, devnull, devnull, status[1]);
  }
  int fork_errno = errno;
  ::close(devnull);
  ::close(status[1]);
  if (middle < 0) {
    ::close(status[0]);
    return err(std::strerror(fork_errno));
  }
  int st;
  while (::waitpid(middle, &st, 0) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof exec_errno)) return err(std::strerror(exec_errno));
  return {};
}

std::optional<std::filesystem::path> find_program(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto usable = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(name), ec);
    if (ec || !usable(p)) return std::nullopt;
    return p;
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty entry would mean the working directory: never looked at.
    if (!dir.empty() && dir.front() == '/') {
      std::filesystem::path p = std::filesystem::path(dir) / std::string(name);
      if (usable(p)) return p;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace kv::process
