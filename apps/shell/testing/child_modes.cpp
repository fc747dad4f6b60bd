// The child-process modes of this test program (see child_process.h). A mode runs
// before main when KV_TEST_CHILD names it and ends the process itself.
#include <cstdlib>
#include <future>
#include <string>

#include "core/app.h"
#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "kv/log.h"
#include "kv/platform/headless.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/termination.h"
#include "fleet/update_check.h"
#include "fleet/update_task.h"
#include "desktop/tray.h"
#include "desktop/window_state.h"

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
    auto shell = platform::make_headless_shell();
    Runtime runtime(1, 1);
    App app(*shell, runtime);
    platform::TraySpec spec;
    spec.id = kTrayId;
    (void)shell->build_tray(spec, {});
    set_app_handle(&app);
    set_panic_cleanup(&remove_tray_icon);
    panic_hook("apps/shell/app/setup.cpp:20:5", "Failed to setup app: no tray");
    std::_Exit(101);
  }
  if (env_set("KV_TEST_EXIT")) std::exit(4);  // a plain exit() elsewhere: queued lines still land
  log::flush();
  std::_Exit(guard ? 0 : 3);
}

// Saves config.json and window-state.json in a tight loop until killed.
[[noreturn]] void save_loop_mode() {
  auto shell = platform::make_headless_shell();
  Runtime runtime(1, 1);
  App app(*shell, runtime);
  platform::Window* window = app.main_window();
  for (long i = 0;; ++i) {
    // Contents of changing length, so a torn write would show.
    config::Config c;
    c.api_key = "key-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'k');
    c.base_url = "https://engine.example/api/v1";
    (void)config::save_config(c, config::config_json_path());
    (void)window->set_size_logical(900 + static_cast<double>(i % 1000), 640);
    (void)window->set_position_physical({static_cast<std::int32_t>(i % 5000), -static_cast<std::int32_t>(i % 300)});
    save_window_state(app);
  }
}

// One update check of the agent, with the agent's SIGTERM handling; exits 0 when the
// check ends (the tests end it by a signal while it downloads).
[[noreturn]] void update_check_mode() {
  auto guard = init_logging();
  auto shell = platform::make_headless_shell();
  Runtime runtime(2, 4);
  SigtermCleanup on_sigterm(runtime, remove_update_downloads_in_progress);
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
  std::string m = mode;
  if (m == "init_logging") init_logging_mode();
  if (m == "save_loop") save_loop_mode();
  if (m == "update_check") update_check_mode();
  std::_Exit(99);
}();

}  // namespace
}  // namespace kv::shell
