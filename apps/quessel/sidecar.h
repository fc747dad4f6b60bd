// The stand-in sidecar's commands. `start --yes` brings up this user's PAC server and
// proxy as detached background processes (each with its own session, logging to
// quessel.log in the data directory) and points the desktop's proxy setting at the PAC
// script; `stop` takes both down and restores the setting. Both are idempotent, and
// they run one at a time for a user (quessel.lock in the data directory).
//
// Fault modes for tests come from QUESSEL_FAULT or the first line of the file
// quessel-fault in the data directory (the file wins): stderr-exit3, silent-exit3,
// exit0-no-listen, slow-start (QUESSEL_FAULT_SECONDS, default 3), foreign-marker,
// marker-late, pac-dies, proxy-dies. The servers look at the file every 250 ms, so
// "pac-dies" or "proxy-dies" written there takes a running server down.
#pragma once

#include <string>
#include <vector>

namespace kv::quessel {

// Runs the command line (arguments after the program name); the process's exit code.
int run(const std::vector<std::string>& args);

}  // namespace kv::quessel
