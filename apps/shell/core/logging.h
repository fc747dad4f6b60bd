// Logging set-up (the agent's first start-up step, called by run_app and, quietly, by
// the quessel-invoke harness), the fatal-error record (panic_hook, called on the way to
// exit code 101) and the diagnostics text for copy_diagnostics (blocking pool).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kv::shell {

// Keeps the log writer alive; held by run_app for the life of the process. Dropping it
// flushes what is queued.
class LogGuard {
 public:
  virtual ~LogGuard() = default;
};

// Never fails: without a usable log folder or day's file it logs to standard output
// and gives nullptr.
std::unique_ptr<LogGuard> init_logging();

// For tools that run one command of the agent (quessel-invoke): the same file, format
// and filter, but no purge and no "agent starting" line, nothing is created until a
// line is written, and without a log folder lines go to standard error (standard
// output carries the tool's answer).
std::unique_ptr<LogGuard> init_tool_logging();

// Logs "PANIC - the agent is aborting" with the location and message, runs the panic
// clean-up (the tray icon's removal) and flushes the log; then writes the failure to standard error. For failures
// that end the agent; contained failures are logged by their catcher and keep the tray.
// Without file logging only the standard-error line is written.
void panic_hook(const std::string& location, const std::string& message);

// What panic_hook does after the PANIC line to leave nothing behind (the wiring hands it
// the tray icon's removal once the application exists). Any thread; the last one set
// runs.
void set_panic_cleanup(std::function<void()> cleanup);

std::string diagnostics_text();

// The parts, exposed for tests.
inline constexpr std::string_view kLogPrefix = "vantle.log";

// Full paths of the log files in `dir`: names of valid UTF-8, at least 10 bytes,
// beginning with "vantle.log". Unreadable entries are skipped; no folder gives none.
std::vector<std::filesystem::path> list_log_files(const std::filesystem::path& dir);

// Deletes the log files of `dir` last written strictly before `now` less seven days.
// Looks only at directory-entry data; every failure is ignored.
void purge_old_logs(const std::filesystem::path& dir, std::chrono::system_clock::time_point now);

std::string diagnostics_text_for(const std::filesystem::path& dir);

// The body of `copy_diagnostics` (blocking).
std::string diagnostics_text();

}  // namespace kv::shell
