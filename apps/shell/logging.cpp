/*
 * Records a fatal failure under the logging target and flushes the log at once, so the entry is
 * written before the agent ends.
 */
#include "logging.h"

#include "kv/log.h"

namespace kv::shell {

std::unique_ptr<LogGuard> init_logging() { return nullptr; }

void panic_hook(const std::string& location, const std::string& message) {
  log::error("quessel_shell_lib::logging", "PANIC - the agent is aborting",
             {log::display("location", location), log::display("message", message)});
  log::flush();
}

std::string diagnostics_text() { return "Kestrelon Vantle 0.8.2\n"; }

}  // namespace kv::shell
