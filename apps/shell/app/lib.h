// Start-up and exits: run_app takes the process from its entry point to the running
// event loop and ends it on every path (0: quit, hand-over, relaunch, or a failed
// relaunch whose lock another launch took; 1: the application cannot be built, the
// single-instance guard included; 101: a fatal error).
//
// The desktop shell is told the window program's path: beside the agent's own
// (platform::current_executable()).
#pragma once

#include <string>
#include <vector>

#include "kv/platform/assets.h"

namespace kv::shell {

[[noreturn]] void run_app(int argc, char** argv);

// The compiled-in application context (the web assets with their script hash), built
// into the window program (quessel-window), which serves the page.
const platform::AssetTable& build_context();

}  // namespace kv::shell
