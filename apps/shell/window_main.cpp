// quessel-window: the agent's window program. The agent starts it when its window is
// shown and hands it one end of a private socket as descriptor 3; it ends a while
// after the window is hidden. Arguments (the agent's): --app-id ID --app-name NAME
// [--data-dir DIR] [--automation] [--section NAME].
//
// Linked with platform/gtk and the compiled-in front end (quessel_ui_assets).
//
// It opens the display, builds the context (the assets) on a thread of 8 MiB stack,
// creates the GTK window and reports its state.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/lib.h"
#include "core/logging.h"
#include "kv/log.h"
#include "kv/platform/web_runtime.h"
#include "kv/platform/window_program.h"

namespace {

[[noreturn]] void end_process(int code) {
  kv::log::flush();
  std::_Exit(code);
}

// The compiled-in context (the web assets) is built on a thread of its own with an
// 8 MiB stack.
const kv::platform::AssetTable* build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  struct Slot {
    const kv::platform::AssetTable* table = nullptr;
    bool failed = false;
  } slot;
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* s = static_cast<Slot*>(p);
        try {
          s->table = &kv::shell::build_context();
        } catch (...) {
          s->failed = true;
        }
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    kv::shell::panic_hook(std::string(__FILE__) + ":" + std::to_string(__LINE__), "unable to create thread with 8MiB stack");
    end_process(101);
  }
  pthread_join(thread, nullptr);
  if (slot.failed || !slot.table) {
    std::fputs("the application context failed during its creation\n", stderr);
    end_process(101);
  }
  return slot.table;
}

}  // namespace

int main(int argc, char** argv) {
  kv::platform::WindowProgramOptions options;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if (a == "--app-id" && has_value) options.app_id = args[++i];
    else if (a == "--app-name" && has_value) options.app_name = args[++i];
    else if (a == "--data-dir" && has_value) options.web_data_dir = args[++i];
    else if (a == "--section" && has_value) options.section = args[++i];
#ifdef KV_TESTING
    // WebKitWebDriver drives the window only in builds made for testing.
    else if (a == "--automation") options.automation = true;
#endif
  }
#ifdef KV_DEVTOOLS
  options.devtools = true;
#else
  // Whoever set WEBKIT_INSPECTOR_SERVER or WEBKIT_INSPECTOR_HTTP_SERVER would reach the
  // page, and through it every command: only developer builds keep them, and builds made
  // for testing while WebKitWebDriver drives the window. First, before any thread runs.
  if (!options.automation) kv::platform::scrub_inspector_environment();
#endif
  auto log_guard = kv::shell::init_tool_logging();
  options.assets = build_context_on_thread();
  end_process(kv::platform::run_window_program(std::move(options)));
}
