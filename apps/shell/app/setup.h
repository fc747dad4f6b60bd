// The set-up step: the one place where the agent's subsystems are started, once, on the
// event-loop thread when the loop is ready (run_app's ready hook). In order: the
// launch re-arm and the proxy supervisor, the update task, the window's saved geometry,
// the tray with its first health, the status monitor, and the window when the device
// is not connected. Fails only when the tray cannot be built. Also the clean-up a SIGTERM
// runs before it ends the agent.
#pragma once

#include <chrono>

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

Status setup_app(App& app);

// SIGTERM's clean-up (a logout ends the agent so): the update downloads in progress go,
// and a protection change in flight is settled as Quit settles it (waited for up to
// `limit`, else recorded as made), since its sidecar goes on after the agent.
void clean_up_on_sigterm(App& app, std::chrono::milliseconds limit);

}  // namespace kv::shell
