// The child-process modes of this test program (see testing/child_process.h). A mode
// runs before main when KV_TEST_CHILD names it and ends the process; an unknown mode
// exits 99.
#include <cstdlib>
#include <string>

#include "core/app.h"
#include "core/runtime.h"
#include "desktop/window_state.h"
#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "kv/platform/headless.h"

namespace kv::shell {
namespace {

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

const int kChildMode = [] {
  const char* mode = std::getenv("KV_TEST_CHILD");
  if (!mode) return 0;
  if (std::string(mode) == "save_loop") save_loop_mode();
  std::_Exit(99);
}();

}  // namespace
}  // namespace kv::shell
