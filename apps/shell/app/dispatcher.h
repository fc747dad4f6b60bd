// The command dispatcher: the one handler the shell calls for every command the page
// invokes. It matches the name against the 19 commands, takes the arguments, starts
// the command's task (or restarts the agent for relaunch) and answers the page with a
// JSON value, JSON null or an error text.
#pragma once

#include "core/app.h"
#include "kv/platform/shell.h"

namespace kv::shell {

// The command names, in the order of the command table.
extern const char* const kCommandNames[19];

// False for a name that is not a command: the shell then answers "Command {} not found".
bool invoke_handler(App& app, platform::Invocation& invocation);

// The shell's answer to a name outside the table.
std::string command_not_found(std::string_view name);

}  // namespace kv::shell
