/*
 * Implements the quessel command line. start brings up the PAC server and the proxy as detached
 * background processes on this user's loopback ports, then points the desktop proxy setting at the
 * PAC URL. stop ends the servers it recognises as its own and puts the saved setting back. Port
 * ownership is judged from the kernel TCP tables and /proc, and a lock file keeps start and stop
 * from running at once. A fault name read from a file or QUESSEL_FAULT turns on test behaviours
 * such as exiting early or serving an altered script.
 */
#include "sidecar.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "hooks.h"
#include "kv/config/atomic_write.h"
#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/proc_net_tcp.h"
#include "kv/process.h"
#include "kv/strict_json.h"
#include "net.h"
#include "pac_server.h"
#include "proxy.h"

namespace kv::quessel {

// A function-local static, created on first use and shared by every thread of the process.
Hooks& hooks() {
  static Hooks h;
  return h;
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kGsettings = "/usr/bin/gsettings";
constexpr const char* kSchema = "org.gnome.system.proxy";

fs::path log_path() { return config::data_dir() / "quessel.log"; }
fs::path fault_file() { return config::data_dir() / "quessel-fault"; }
fs::path restore_file() { return config::data_dir() / "quessel-proxy-restore.json"; }

void log_line(const std::string& message) {
  std::time_t t = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", ::gmtime_r(&t, &tm));
  std::fprintf(stderr, "%s quessel[%d]: %s\n", stamp, ::getpid(), message.c_str());
}

// Appends to the log file from the foreground commands (their stderr is the agent's).
void log_to_file(const std::string& message) {
  std::ofstream f(log_path(), std::ios::app);
  std::time_t t = std::time(nullptr);
  char stamp[32];
  std::tm tm{};
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", ::gmtime_r(&t, &tm));
  f << stamp << " quessel[" << ::getpid() << "]: " << message << "\n";
}

// The fault file's first line takes precedence over QUESSEL_FAULT; with neither present the result
// matches no fault name.
std::string current_fault() {
  std::ifstream f(fault_file());
  std::string line;
  if (f && std::getline(f, line)) return line;
  const char* env = std::getenv("QUESSEL_FAULT");
  return env ? env : "";
}

// --- who holds a port -------------------------------------------------------

std::string read_small(const fs::path& p) {
  std::ifstream f(p);
  std::string s;
  std::getline(f, s);
  return s;
}

// The processes that hold a listening socket accepting 127.0.0.1:`port`.
std::vector<pid_t> listener_pids(std::uint16_t port) {
  std::vector<std::string> wanted;
  // Listening sockets are identified by inode, in the "socket:[N]" form that /proc/PID/fd links
  // show.
  for (const auto& l : intercept::loopback_listeners(proc_net::read_tcp_tables(), port))
    wanted.push_back("socket:[" + std::to_string(l.inode) + "]");
  std::vector<pid_t> pids;
  if (wanted.empty()) return pids;
  std::error_code ec;
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    std::string name = proc.path().filename();
    // Only numeric /proc entries are processes; fd directories that cannot be read are skipped
    // through the error codes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code ec2;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec2)) {
      std::error_code ec3;
      auto target = fs::read_symlink(fd.path(), ec3).string();
      if (!ec3 && std::find(wanted.begin(), wanted.end(), target) != wanted.end()) {
        pids.push_back(static_cast<pid_t>(std::stoi(name)));
        break;
      }
    }
  }
  return pids;
}

bool is_our_server(pid_t pid) {
  if (read_small("/proc/" + std::to_string(pid) + "/comm") != "quessel") return false;
  struct stat st{};
  // Both the command name and the owner of /proc/PID must match, so another user's process named
  // quessel is not counted as ours.
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

enum class PortState { Free, Ours, Foreign };

PortState port_state(std::uint16_t port) {
  auto listeners = intercept::loopback_listeners(proc_net::read_tcp_tables(), port);
  if (listeners.empty()) return PortState::Free;
  for (const auto& l : listeners) {
    // Any listener owned by another uid makes the port foreign before /proc is searched.
    if (l.uid != ::getuid()) return PortState::Foreign;
  }
  auto pids = listener_pids(port);
  // A listener whose process cannot be found in /proc is treated as foreign.
  if (pids.empty()) return PortState::Foreign;
  for (pid_t p : pids) {
    if (!is_our_server(p)) return PortState::Foreign;
  }
  return PortState::Ours;
}

// --- the background servers -------------------------------------------------

enum class Service { Pac, Proxy };

void watch_for_death(Service service) {
  std::thread([service] {
    // The fault name is read every 250 ms, so a fault file written after start still makes a
    // running server exit.
    const std::string dies = service == Service::Pac ? "pac-dies" : "proxy-dies";
    while (true) {
      std::this_thread::sleep_for(250ms);
      if (current_fault() == dies) {
        log_line("fault mode " + dies + ": exiting");
        std::fflush(stderr);
        ::_exit(0);
      }
    }
  }).detach();
}

// Detaches a server holding `listen_fd`: it gets a session of its own, its output goes
// to the log file, and it is not our child (the intermediate process exits at once), so
// whoever started `quessel start` need not wait for it.
Status spawn_server(Service service, int listen_fd) {
  // Both are read before forking; the server keeps these values for its whole life, and only the
  // death watcher rereads the fault later.
  const auto ports = intercept::user_ports();
  const std::string fault = current_fault();
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(listen_fd);
    return err(std::strerror(errno));
  }
  if (pid > 0) {
    ::close(listen_fd);
    int st;
    // The first child exits right after its own fork, so this wait is short and leaves no zombie.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return Status::success();
  }
  ::setsid();
  // The second fork after setsid leaves the grandchild running the server, reparented away from
  // the start command.
  if (::fork() != 0) ::_exit(0);
  int log = ::open(log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::dup2(nul, 0);
  if (log >= 0) {
    ::dup2(log, 1);
    ::dup2(log, 2);
  }
  // Keep only stdio and the listening socket.
  for (int fd = 3; fd < 1024; ++fd) {
    // Descriptors 3 to 1023 other than the listening socket are closed, so the server does not
    // keep the caller's pipes or files open.
    if (fd != listen_fd) ::close(fd);
  }
  if (::chdir("/") != 0) {
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  watch_for_death(service);
  if (service == Service::Pac) {
    PacVariant variant = fault == "foreign-marker" ? PacVariant::ForeignMarker
                         : fault == "marker-late"  ? PacVariant::MarkerLate
                                                   : PacVariant::Normal;
    log_line("PAC server listening on 127.0.0.1:" + std::to_string(ports.pac_port));
    accept_loop(listen_fd, [ports, variant](int fd) { serve_pac_client(fd, ports.id, ports.proxy_port, variant); });
  }
  // Reached only for the proxy, since accept_loop never returns for the PAC server.
  log_line("proxy listening on 127.0.0.1:" + std::to_string(ports.proxy_port));
  accept_loop(listen_fd, [](int fd) { serve_proxy_client(fd); });
}

Status bring_up(Service service, std::uint16_t port) {
  const char* what = service == Service::Pac ? "PAC server" : "proxy";
  // Ours means a server of this user already listens there, so a repeated start succeeds without
  // spawning another.
  switch (port_state(port)) {
    case PortState::Ours:
      return Status::success();
    case PortState::Foreign:
      return err("port " + std::to_string(port) + " is in use by another program; cannot start the " + what);
    case PortState::Free:
      break;
  }
  auto fd = listen_loopback(port);
  if (!fd) {
    // bind can still hit EADDRINUSE if the port was taken after the check; that case is reported
    // as another program holding it.
    if (fd.error() == "in use")
      return err("port " + std::to_string(port) + " is in use by another program; cannot start the " + what);
    return err("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + fd.error());
  }
  return spawn_server(service, *fd);
}

// --- the desktop's proxy setting ----------------------------------------------

std::optional<std::string> gsettings_get(const std::string& key) {
  auto r = process::run_hidden(kGsettings, {"get", kSchema, key});
  if (!r.success) return std::nullopt;
  // nullopt when the gsettings command fails.
  return intercept::parse_gsettings_string(r.output);
}

bool gsettings_set(const std::string& key, const std::string& value) {
  // As a literal: gsettings would otherwise read a value that is itself a quoted string
  // as that string and store it changed.
  auto r = process::run_hidden(kGsettings, {"set", kSchema, key, intercept::gsettings_string_literal(value)});
  if (!r.success) log_to_file("could not set " + key + ": " + r.output);
  return r.success;
}

void point_proxy_setting_at_pac() {
  const std::string url = intercept::expected_pac_url();
  auto mode = gsettings_get("mode");
  auto current = gsettings_get("autoconfig-url");
  // Already pointing at our script: nothing is saved or changed.
  if (mode == "auto" && current == url) return;
  // The restore file is written only once; while it exists, later starts keep the first saved
  // setting, so a repeated start does not save our own URL as the previous one.
  if (!fs::exists(restore_file()) && mode && current) {
    nlohmann::ordered_json saved{{"mode", *mode}, {"autoconfig_url", *current}};
    if (auto s = config::atomic_write(restore_file(), saved.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)); !s) log_to_file("could not save the proxy setting: " + s.error());
  }
  // The URL is set before the mode, so the mode switches to auto only after the URL has been
  // stored.
  if (gsettings_set("autoconfig-url", url) && gsettings_set("mode", "auto"))
    log_to_file("desktop proxy setting points at " + url);
}

void restore_proxy_setting() {
  const std::string url = intercept::expected_pac_url();
  // Without a readable restore file the setting goes back to mode "none" with an empty URL.
  std::string mode = "none", previous;
  std::ifstream f(restore_file());
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (auto j = parse_strict_json(text); j && j->is_object()) {
    if (j->contains("mode") && (*j)["mode"].is_string()) mode = (*j)["mode"];
    if (j->contains("autoconfig_url") && (*j)["autoconfig_url"].is_string()) previous = (*j)["autoconfig_url"];
  }
  // Only our own value is undone: a setting someone changed since is theirs now.
  if (gsettings_get("autoconfig-url") == url) {
    gsettings_set("mode", mode);
    gsettings_set("autoconfig-url", previous);
    log_to_file("desktop proxy setting restored");
  }
  std::error_code ec;
  // Removed even when nothing was restored, so the next start saves a fresh previous setting.
  fs::remove(restore_file(), ec);
}

// --- commands -------------------------------------------------------------------

// start and stop run one at a time for this user: two starts at once (the supervisor's
// restart and the user's switch) would race for the ports, and the loser would report
// its twin as another program holding them. Without a lock file they run unguarded.
class CommandLock {
 public:
  CommandLock() {
    // If the data directory cannot be created, fd_ stays -1 and no lock is taken.
    if (!config::ensure_data_dir()) return;
    fd_ = ::open((config::data_dir() / "quessel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      // flock blocks until any other start or stop releases the lock; closing the descriptor in
      // the destructor releases it.
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~CommandLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CommandLock(const CommandLock&) = delete;
  CommandLock& operator=(const CommandLock&) = delete;

 private:
  int fd_ = -1;
};

int start() {
  const std::string fault = current_fault();
  // These fault modes end start here, with a set exit status and output, before any server is
  // brought up.
  if (fault == "stderr-exit3") {
    std::fprintf(stderr, "boom\n");
    return 3;
  }
  if (fault == "silent-exit3") return 3;
  if (fault == "exit0-no-listen") return 0;
  if (fault == "slow-start") {
    const char* s = std::getenv("QUESSEL_FAULT_SECONDS");
    // Sleeps for QUESSEL_FAULT_SECONDS seconds, or 3 by default, and then continues with the real
    // start.
    std::this_thread::sleep_for(std::chrono::seconds(s ? std::atoi(s) : 3));
  }
  if (!config::ensure_data_dir()) {
    std::fprintf(stderr, "quessel: cannot create the data directory %s\n", config::data_dir().c_str());
    return 1;
  }
  CommandLock one_at_a_time;
  const auto ports = intercept::user_ports();
  // The PAC server first: the setting must never point at a script nobody serves.
  for (auto [service, port] : {std::pair{Service::Pac, ports.pac_port}, std::pair{Service::Proxy, ports.proxy_port}}) {
    if (auto s = bring_up(service, port); !s) {
      std::fprintf(stderr, "quessel: %s\n", s.error().c_str());
      log_to_file("start failed: " + s.error());
      // Exit status 2 for a port or spawn failure; a PAC server already spawned in this loop keeps
      // running.
      return 2;
    }
  }
  point_proxy_setting_at_pac();
  log_to_file("started");
  return 0;
}

int stop() {
  CommandLock one_at_a_time;
  const auto ports = intercept::user_ports();
  std::vector<pid_t> ours;
  std::string foreign;
  // Only ports judged Ours contribute pids; a foreign holder is left running and reported after
  // the restore.
  for (std::uint16_t port : {ports.proxy_port, ports.pac_port}) {
    PortState state = port_state(port);
    if (state == PortState::Foreign) foreign = std::to_string(port);
    if (state == PortState::Ours) {
      for (pid_t p : listener_pids(port)) ours.push_back(p);
    }
  }
  for (pid_t p : ours) ::kill(p, SIGTERM);
  auto closed = [&] {
    return intercept::loopback_listeners(proc_net::read_tcp_tables(), ports.proxy_port).empty() &&
           intercept::loopback_listeners(proc_net::read_tcp_tables(), ports.pac_port).empty();
  };
  // Waits up to 100 × 50 ms = 5 s for both listeners to close after SIGTERM.
  for (int i = 0; i < 100 && !ours.empty() && !closed(); ++i) std::this_thread::sleep_for(50ms);
  for (pid_t p : ours) {
    // Only processes still named quessel and owned by this user get SIGKILL, since a pid may have
    // been reused after its process exited.
    if (is_our_server(p)) ::kill(p, SIGKILL);
  }
  // The setting is restored even when a port is foreign, before the exit status reports that port.
  if (config::ensure_data_dir()) restore_proxy_setting();
  log_to_file("stopped");
  if (!foreign.empty()) {
    std::fprintf(stderr, "quessel: port %s is held by another program; it was left alone\n", foreign.c_str());
    return 2;
  }
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: quessel start --yes | quessel stop\n");
  // 64 is the sysexits usage-error status, also returned for start without --yes.
  return 64;
}

}  // namespace

int run(const std::vector<std::string>& args) {
  // Only the exact forms "start --yes" and "stop" run a command; anything else prints usage.
  if (args.size() == 2 && args[0] == "start" && args[1] == "--yes") return start();
  if (args.size() == 1 && args[0] == "start") {
    std::fprintf(stderr, "quessel: start changes this user's proxy setting; confirm with --yes\n");
    return 64;
  }
  if (args.size() == 1 && args[0] == "stop") return stop();
  return usage();
}

}  // namespace kv::quessel
