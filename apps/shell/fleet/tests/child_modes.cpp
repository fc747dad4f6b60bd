// The child-process modes of this test program (see testing/child_process.h). A mode
// runs before main when KV_TEST_CHILD names it and ends the process; an unknown mode
// exits 99.
#include <cstdlib>
#include <future>
#include <string>

#include "core/app.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/termination.h"
#include "fleet/update_check.h"
#include "fleet/update_task.h"
#include "kv/log.h"
#include "kv/platform/headless.h"

namespace kv::shell {
namespace {

// One update check of the agent, with the agent's handling of the signals that end it
// (core/termination.h) and the download's part of its clean-up; exits 0 when the
// check ends (the tests end it by a signal while it downloads).
[[noreturn]] void update_check_mode() {
  auto guard = init_logging();
  auto shell = platform::make_headless_shell();
  Runtime runtime(2, 4);
  Termination ending(runtime, remove_update_downloads_in_progress);
  App app(*shell, runtime);
  std::promise<void> done;
  runtime.spawn([&app, &done]() -> asio::awaitable<void> {
    (void)co_await run_update_check(app, false);
    done.set_value();
  });
  done.get_future().wait();
  log::flush();
  std::_Exit(0);
}

const int kChildMode = [] {
  const char* mode = std::getenv("KV_TEST_CHILD");
  if (!mode) return 0;
  if (std::string(mode) == "update_check") update_check_mode();
  std::_Exit(99);
}();

}  // namespace
}  // namespace kv::shell
