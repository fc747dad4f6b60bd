// relaunch: restarts the agent with the same arguments on the event-loop thread.
//
// It goes through Shell::restart with the guard and arguments the App holds: the guard is
// released before the restart and taken back when it fails. The relaunch command and
// install_update use it.
//
// Restarting is from the executable path recorded at start-up: the desktop shell starts
// the new process and ends with 0 (the window program goes with it); the headless shell
// records {"kind":"restart","program":PATH} and ends with 0.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kv/result.h"

#include "kv/platform/self.h"
#include "kv/platform/single_instance.h"
#include "core/app.h"

namespace kv::shell {

// The shell layer's restart starts the replacement (kv/platform/self.h).
using platform::start_replacement;

// Restarts the agent with the arguments start-up handed the App (App::set_restart), on
// the event-loop thread. Returns only when the new process could not be started, with
// the text the page shows; when the guard cannot be taken back then (another launch
// took the lock meanwhile) it has also asked the loop to end, as Quit does.
Status relaunch(App& app);

}  // namespace kv::shell
