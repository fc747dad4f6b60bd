#include "core/relaunch.h"

#include "kv/log.h"

namespace kv::shell {
namespace {
platform::InstanceGuard* g_guard = nullptr;
std::vector<std::string> g_argv;
}  // namespace

void set_relaunch_state(platform::InstanceGuard* guard, std::vector<std::string> argv) {
  g_guard = guard;
  g_argv = std::move(argv);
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
  Status started = app.shell().restart(exe, args);
  // Ending anyway would leave no agent at all: keep running and tell the page why.
  log::error("quessel_shell_lib", "could not restart the agent", {log::display("error", started.error())});
  return started;
}

}  // namespace kv::shell
