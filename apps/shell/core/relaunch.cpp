#include "core/relaunch.h"

#include "kv/log.h"

namespace kv::shell {

Status relaunch(App& app) {
  // The path recorded at start-up: after an update replaced the executable, the new
  // file is there while /proc/self/exe names the deleted old one.
  std::filesystem::path exe = platform::current_executable();
  std::vector<std::string> args = app.argv().empty() ? std::vector<std::string>{exe.string()} : app.argv();
  // Let go of the single-instance guard first, so the new process does not hand over
  // to this dying one.
  if (platform::InstanceGuard* guard = app.instance_guard()) guard->release();
  log::flush();
  Status started = app.shell().restart(exe, args);
  // Ending anyway would leave no agent at all: keep running and tell the page why.
  log::error("quessel_shell_lib", "could not restart the agent", {log::display("error", started.error())});
  return started;
}

}  // namespace kv::shell
