#include "fleet/update_task.h"

#include "core/blocking.h"
#include "core/runtime.h"
#include "kv/config/paths.h"
#include "kv/fleet/update_client.h"
#include "kv/fleet/update_files.h"
#include "kv/log.h"

namespace kv::shell {
namespace {
constexpr const char* kUpdateTaskLog = "quessel_shell_lib::updater";
}  // namespace

void sweep_update_downloads() {
  for (const auto& folder : fleet::sweep_update_folders(config::data_dir())) {
    log::info(kUpdateTaskLog, "removed an update download left by an earlier run", {log::str("folder", folder.string())});
  }
}

void remove_update_downloads_in_progress() {
  for (const auto& folder : fleet::remove_downloads_in_progress()) {
    log::info(kUpdateTaskLog, "removed an update download in progress", {log::str("folder", folder.string())});
  }
}

std::chrono::seconds update_period(const UpdatePaths& paths) {
  fleet::UpdateConfig config = fleet::load_update_config(paths.update_json);
  auto policy = fleet::load_managed_policy(paths.policy_json).as_optional();
  return fleet::below_floor(fleet::running_version(), fleet::effective_min_version(config, policy)) ? kBelowFloorPeriod
                                                                                                    : kUpdatePeriod;
}

asio::awaitable<void> update_loop(App&, const UpdateLoopHooks& hooks) {
  while (true) {
    // The outcome is the check's own business: it has logged what went wrong.
    (void)co_await hooks.check();
    // Chosen after each check, so a floor that arrived with it shortens the next wait.
    const std::chrono::seconds period = update_period(hooks.paths);
    co_await hooks.wait(period);
  }
}

void start_update_loop(App& app) {
  app.runtime().spawn(
      [&app]() -> asio::awaitable<void> {
        // On the pool: removing a leftover of up to 256 MiB must not hold a worker.
        (void)co_await run_blocking(app.runtime(), [] { sweep_update_downloads(); });
        UpdateLoopHooks hooks;
        hooks.wait = [](std::chrono::seconds d) { return sleep_for(d); };
        hooks.check = [&app] { return run_update_check(app, false); };
        hooks.paths = UpdatePaths::standard();
        co_await update_loop(app, hooks);
      },
      "update task");
}

}  // namespace kv::shell
