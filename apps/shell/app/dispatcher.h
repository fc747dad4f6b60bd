// The command dispatcher: the one handler the shell calls for every command the page
// invokes. One table names each command with its handler and whether it needs to know
// if the main window is attended; the dispatcher reads nothing else. A command takes
// its arguments, runs as a task (or, relaunch, on the event loop) and answers the page
// with a JSON value, JSON null or an error text.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/json.h"
#include "kv/platform/shell.h"

namespace kv::shell {

// What one command's handler gets.
struct CommandCall {
  App& app;
  std::string name;
  json args;  // an object (anything else arrives as {})
  // Whether the main window is attended (focused and visible), for a command whose
  // entry asks for it; false otherwise.
  bool attended = false;
};

struct Command {
  std::string_view name;
  // The command's task; every path answers exactly once. None for an on-loop command.
  asio::awaitable<Result<json>> (*run)(CommandCall& call);
  // The handler needs `attended` (the main window's state, read on the event loop).
  bool needs_attended = false;
  // Runs on the event loop at once instead of as a task; its answer, if the process
  // still runs, is the returned value (relaunch: success ends the process unanswered).
  Status (*on_loop)(App& app) = nullptr;
};

// Every command the page may call, in one table.
std::span<const Command> command_table();

// False for a name that is not a command: the shell then answers "Command {} not found".
bool invoke_handler(App& app, platform::Invocation& invocation);

// The shell's answer to a name outside the table.
std::string command_not_found(std::string_view name);

}  // namespace kv::shell
