// The update task: one check at start-up, then one every 6 hours, or every 30 minutes
// while the agent is below the organisation's floor. Started once by the set-up step;
// it never returns. Its waits and its check are hooks, so tests drive its turns.
// The clean-up of update downloads cut short lives here too.
//
// Before its first check the task removes the update downloads killed agents left;
// remove_update_downloads_in_progress is part of the clean-up before the agent ends.
//
// Its sleep is a runtime timer, so it holds no thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <filesystem>
#include <functional>

#include "core/app.h"
#include "fleet/update_check.h"

namespace kv::shell {

inline constexpr std::chrono::seconds kUpdatePeriod{21600};
inline constexpr std::chrono::seconds kBelowFloorPeriod{1800};

// The wait after a check, from update.json and policy.json as they are now.
std::chrono::seconds update_period(const UpdatePaths& paths);

struct UpdateLoopHooks {
  std::function<asio::awaitable<void>(std::chrono::seconds)> wait;
  std::function<asio::awaitable<UpdateState>()> check;
  UpdatePaths paths;
};

// The hooks are taken by reference and must outlive the task (GCC 12 destroys a
// by-value argument of a coroutine twice when it is a temporary of a co_await).
asio::awaitable<void> update_loop(App& app, const UpdateLoopHooks& hooks);
// The task with the runtime's timer and run_update_check. Before its first check it
// removes the update downloads that a killed agent left in the data directory.
void start_update_loop(App& app);

// The downloads a killed process left in the data directory, removed and logged.
void sweep_update_downloads();
// For the agent's clean-up before it ends (Quit, or a signal ending the session): this
// process's downloads in progress are removed (and logged), and no download starts after it.
void remove_update_downloads_in_progress();

}  // namespace kv::shell
