// The set-up step: the one place where the agent's subsystems are started, once, on the
// event-loop thread when the loop is ready (run_app's ready hook). In order: the
// launch re-arm and the proxy supervisor, the update task, the window's saved geometry,
// the tray with its first health, the status monitor, and the window when the device
// is not connected. Fails only when the tray cannot be built.
#pragma once

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

Status setup_app(App& app);

}  // namespace kv::shell
