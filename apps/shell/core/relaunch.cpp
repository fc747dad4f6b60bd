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
  platform::InstanceGuard* guard = app.instance_guard();
  if (guard) guard->release();
  log::flush();
  Status started = app.shell().restart(exe, args);
  // Ending anyway would leave no agent at all: keep running and tell the page why, with
  // the guard taken back, so the next launch hands over instead of starting a second agent.
  log::error("quessel_shell_lib", "could not restart the agent", {log::display("error", started.error())});
  if (guard) {
    if (Status back = guard->take_back(); !back) {
      // Another launch took the lock while it was free and is the agent now: this one
      // ends, through the loop's end as Quit does, so a protection change in flight
      // settles first.
      log::error("quessel_shell_lib",
                 "could not take the single-instance guard back after the failed restart; ending",
                 {log::display("error", back.error())});
      app.shell().quit(0);
    }
  }
  return started;
}

}  // namespace kv::shell
