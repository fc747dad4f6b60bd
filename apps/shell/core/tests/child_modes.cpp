// The child-process modes of this test program (see testing/child_process.h). A mode
// runs before main when KV_TEST_CHILD names it and ends the process; an unknown mode
// exits 99.
#include <cstdlib>
#include <string>

#include "core/app.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "kv/log.h"
#include "kv/platform/headless.h"

namespace kv::shell {
namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Start-up logging as the agent does it, then a few lines; exit 0 with file logging,
// 3 on the standard-output path, 101 after a fatal error.
[[noreturn]] void init_logging_mode() {
  auto guard = init_logging();
  log::debug("quessel_shell_lib::probe", "agent debug line");
  log::info("hyper::client", "other info line");
  log::debug("hyper::client", "other debug line");
  if (const char* n = std::getenv("KV_TEST_LINES")) {
    for (int i = 1, count = std::atoi(n); i <= count; ++i) log::info("quessel_shell_lib", "line " + std::to_string(i));
  }
  if (env_set("KV_TEST_PANIC")) {
    // The agent's clean-up as start-up installs it: the tray icon leaves with the agent.
    auto shell = platform::make_headless_shell();
    Runtime runtime(1, 1);
    App app(*shell, runtime);
    platform::TraySpec spec;
    spec.id = "quessel";
    (void)shell->build_tray(spec, {});
    set_panic_cleanup([&app] { app.shell().remove_tray("quessel"); });
    panic_hook("apps/shell/app/setup.cpp:20:5", "Failed to setup app: no tray");
    std::_Exit(101);
  }
  if (env_set("KV_TEST_EXIT")) std::exit(4);  // a plain exit() elsewhere: queued lines still land
  log::flush();
  std::_Exit(guard ? 0 : 3);
}

const int kChildMode = [] {
  const char* mode = std::getenv("KV_TEST_CHILD");
  if (!mode) return 0;
  if (std::string(mode) == "init_logging") init_logging_mode();
  std::_Exit(99);
}();

}  // namespace
}  // namespace kv::shell
