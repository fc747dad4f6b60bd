#include "core/relaunch.h"

#include <cstring>
#include <spawn.h>

#include "core/commands.h"
#include "kv/log.h"
#include "kv/platform/self.h"

extern char** environ;

namespace kv::shell {
namespace {
platform::InstanceGuard* g_guard = nullptr;
std::vector<std::string> g_argv;
}  // namespace

void set_relaunch_state(platform::InstanceGuard* guard, std::vector<std::string> argv) {
  g_guard = guard;
  g_argv = std::move(argv);
}

Status start_replacement(const std::filesystem::path& exe, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = exe.empty() ? ENOENT : posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return err(std::string("could not restart the agent: ") + std::strerror(rc));
  return {};
}

Status relaunch(App& app) {
  // The path recorded at start-up: after an update replaced the executable, the new
  // file is there while /proc/self/exe names the deleted old one.
  std::filesystem::path exe = platform::current_executable();
  std::vector<std::string> args = g_argv.empty() ? std::vector<std::string>{exe.string()} : g_argv;
  // Let go of the single-instance guard first, so the new process does not hand over
  // to this dying one.
  if (g_guard) g_guard->release();
  log::flush();
  // Returns only when the new process could not be started.
  Status started = app.shell().restart(exe, args);
  Status failed = err("could not restart the agent: " + (started ? std::string("it did not start") : started.error()));
  // Ending anyway would leave no agent at all: keep running and tell the page why.
  log::error("quessel_shell_lib", "could not restart the agent", {log::display("error", failed.error())});
  return failed;
}

}  // namespace kv::shell
