#include "core/blocking.h"

#include <atomic>

#include "kv/log.h"

namespace kv::shell::detail {

std::uint64_t next_task_id() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

std::string failure_text(std::uint64_t task, std::exception_ptr e) {
  std::string prefix = "the command failed unexpectedly: task " + std::to_string(task);
  try {
    if (e) std::rethrow_exception(e);
  } catch (const asio::system_error& ex) {
    if (ex.code() == asio::error::operation_aborted) return prefix + " was cancelled";
    return prefix + " panicked with message " + log::quoted(ex.what());
  } catch (const std::exception& ex) {
    return prefix + " panicked with message " + log::quoted(ex.what());
  } catch (...) {
  }
  return prefix + " panicked";
}

void report_contained_failure(const std::string& text) {
  // The agent goes on running: the failure is logged, the tray icon stays.
  log::error("quessel_shell_lib::blocking", "command work failed", {log::display("error", text)});
}

}  // namespace kv::shell::detail
