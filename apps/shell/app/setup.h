// The set-up step: the one place where the agent's subsystems are started, once, on the
// event-loop thread when the loop is ready (run_app's ready hook). In order: the
// launch re-arm and the proxy supervisor, the update task, the window's saved geometry,
// the tray with its first health, the status monitor, and the window when the device
// is not connected. Fails only when the tray cannot be built. Also the clean-up that Quit
// and the signals ending a session run before the agent ends.
//
// The tray's failure is the set-up step's (exit 101); the tray's first state comes from
// the live health. The clean-up, once: the loop ends (the window program goes with it),
// the tray icon leaves the bus, the update downloads in progress go and a protection
// change in flight is settled (settle_protection_changes); then the agent ends, by the
// first signal or with Quit's 0.
#pragma once

#include <chrono>

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

Status setup_app(App& app);

// The clean-up before the agent ends, by Quit or by a signal (core/termination.h): the
// loop ends if it still runs, which lets the window program go; the tray icon leaves the
// bus at once; the update downloads in progress go; and a protection change in flight
// is waited for up to `limit`, else recorded as made, since its sidecar goes on after
// the agent and the next start must find protection.json saying what the proxy does.
void clean_up_before_ending(App& app, std::chrono::milliseconds limit);

}  // namespace kv::shell
