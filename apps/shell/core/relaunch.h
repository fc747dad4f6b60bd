// relaunch: restarts the agent with the same arguments on the event-loop thread.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "kv/result.h"

#include "kv/platform/single_instance.h"

namespace kv::shell {

// Start-up hands over what a restart needs: the guard to release and the arguments.
void set_relaunch_state(platform::InstanceGuard* guard, std::vector<std::string> argv);

// Starts `exe` with `args` (args[0] included) as a new process; the error names why it
// could not start ("could not restart the agent: …").
Status start_replacement(const std::filesystem::path& exe, std::vector<std::string> args);

}  // namespace kv::shell
