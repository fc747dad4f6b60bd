// relaunch: restarts the agent with the same arguments on the event-loop thread.
#pragma once

#include <string>
#include <vector>

#include "kv/platform/single_instance.h"

namespace kv::shell {

// Start-up hands over what a restart needs: the guard to release and the arguments.
void set_relaunch_state(platform::InstanceGuard* guard, std::vector<std::string> argv);

}  // namespace kv::shell
