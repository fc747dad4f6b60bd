#include "app/lib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <source_location>
#include <unistd.h>

#include "core/app.h"
#include "app/dispatcher.h"
#include "kv/config/paths.h"
#include "kv/log.h"
#include "kv/platform/desktop.h"
#include "kv/platform/self.h"
#include "kv/platform/single_instance.h"
#include "core/logging.h"
#include "core/runtime.h"
#include "core/termination.h"
#include "app/setup.h"
#include "desktop/tray.h"
#include "desktop/window_state.h"

namespace kv::shell {
namespace {


[[noreturn]] void end_process(int code) {
  log::flush();
  std::_Exit(code);
}

// The record's location is the place that gave up, as file:line:column.
[[noreturn]] void fatal(const std::string& message, std::source_location at = std::source_location::current()) {
  panic_hook(std::string(at.file_name()) + ":" + std::to_string(at.line()) + ":" + std::to_string(at.column()),
             message);
  end_process(101);
}

// The application cannot be built (the single-instance guard's refusal included).
[[noreturn]] void cannot_start(const std::string& error) {
  log::error("quessel_shell_lib", "the application shell failed to start", {log::display("error", error)});
  // The log file is not where someone who started the agent by hand looks first.
  std::fprintf(stderr, "quessel-shell: the application shell failed to start: %s\n", error.c_str());
  end_process(1);
}

}  // namespace

void run_app(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Recorded before anything can replace the executable (an installed update).
  platform::current_executable();
  auto log_guard = init_logging();
  std::set_terminate([] {
    std::string message = "<non-string panic payload>";
    if (auto e = std::current_exception()) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        message = ex.what();
      } catch (...) {
      }
    }
    fatal(message);
  });

  // The single-instance guard acts before anything else is set up.
  const std::string app_id = KV_APP_IDENTIFIER;
  platform::InstanceOutcome instance = platform::acquire_single_instance(app_id, args);
  if (instance.handed_over) end_process(0);
  if (instance.error) cannot_start(*instance.error);
  platform::InstanceGuard* guard = instance.guard.get();

  platform::DesktopOptions options;
  options.app_id = app_id;
  options.app_name = "Kestrelon Vantle";
  // The window program lies beside the agent and installs and updates with it; the
  // compiled-in front end is built into it.
  options.window_program = platform::current_executable().parent_path() / "quessel-window";
  options.command_not_found = command_not_found;
  options.web_data_dir = config::data_dir() / "webview";
#ifdef KV_TESTING
  // WebKitWebDriver starts the agent with this flag; a build for use has no automation.
  options.automation = std::find(args.begin() + 1, args.end(), "--automation") != args.end();
#endif
  auto shell = platform::make_desktop_shell(options);
  if (!shell) cannot_start(shell.error());

  Runtime runtime(4, 32);
  App app(**shell, runtime);
  app.set_restart(guard, args);
  // Quit and a session's end (a logout's SIGTERM and SIGHUP, a terminal's SIGINT) end the
  // agent the same way, once, so the next start finds protection.json saying what the
  // proxy does.
  Termination ending(runtime, [&app] { clean_up_before_ending(app, std::chrono::seconds(5)); });
  // A fatal error takes the tray icon with it, so no dead icon stays in the panel.
  set_panic_cleanup([&app] { remove_tray_icon(app); });
  if (guard) {
    guard->set_callback([&app](std::vector<std::string>, std::string) {
      app.shell().post([&app] {
        log::info("quessel_shell_lib", "second instance attempted; surfacing the UI");
        show_main_window(app);
      });
    });
  }
  app.shell().set_invoke_handler([&app](platform::Invocation& inv) { return invoke_handler(app, inv); });
  app.shell().set_window_event_hook(
      [&app](platform::Window& w, platform::WindowEvent e) { on_main_window_event(app, w, e); });

  int code = 0;
  try {
    code = app.shell().run([&app]() -> Status {
      Status s = setup_app(app);
      if (!s) return err("Failed to setup app: " + s.error());
      return s;
    });
  } catch (const std::exception& e) {
    fatal(e.what());
  }
  // The loop ended by Quit, or by a signal whose clean-up runs already and ends the
  // process (then this never returns).
  ending.clean_up();
  end_process(code);
}

}  // namespace kv::shell
