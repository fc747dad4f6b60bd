#include "fleet/update_task.h"

#include "core/runtime.h"
#include "kv/fleet/update_files.h"

namespace kv::shell {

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
        UpdateLoopHooks hooks;
        hooks.wait = [](std::chrono::seconds d) { return sleep_for(d); };
        hooks.check = [&app] { return run_update_check(app, false); };
        hooks.paths = UpdatePaths::standard();
        co_await update_loop(app, hooks);
      },
      "update task");
}

}  // namespace kv::shell
