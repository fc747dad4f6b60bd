// Logging set-up (the agent's first start-up step), the fatal-error record and the
// diagnostics text for copy_diagnostics.
#pragma once

#include <memory>
#include <string>

namespace kv::shell {

// Keeps the log writer alive; held by run_app for the life of the process.
class LogGuard {
 public:
  virtual ~LogGuard() = default;
};

// Never fails: without a log folder it falls back to standard output and gives nullptr.
std::unique_ptr<LogGuard> init_logging();

// Logs "PANIC - the agent is aborting" with the location and message, removes the tray
// icon and flushes the log. For failures that end the agent.
void panic_hook(const std::string& location, const std::string& message);

std::string diagnostics_text();

}  // namespace kv::shell
