/*
 * Shows, unminimizes and focuses the main window and tells its page it is visible, optionally
 * navigating to a section; closing the window labelled "main" hides it, and focusing re-announces
 * visibility. Geometry saving, restoring and on-screen keeping do nothing here.
 */
#include "window_state.h"

#include "kv/intercept/intercept.h"
#include "kv/log.h"

namespace kv::shell {

void show_main_window(App& app, std::optional<std::string> section) {
  platform::Window* w = app.main_window();
  if (!w) {
    log::error("quessel_shell_lib::tray", "main window is missing", {log::str("label", "main")});
    return;
  }
  intercept::invalidate_interception_status();
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
  (void)w->emit("window-visibility", true);
  if (section) (void)w->emit("navigate", platform::json{{"section", *section}});
}

void on_main_window_event(App&, platform::Window& window, platform::WindowEvent event) {
  // Events from any other window are ignored.
  if (window.label() != "main") return;
  switch (event) {
    // Closing only hides, so the window stays available for the next show_main_window.
    case platform::WindowEvent::CloseRequested:
      (void)window.hide();
      (void)window.emit("window-visibility", false);
      break;
    case platform::WindowEvent::Focused:
      (void)window.emit("window-visibility", true);
      break;
    default:
      break;
  }
}

void restore_window_state(App&, platform::Window&) {}
void save_window_state(App&) {}
void keep_window_on_screen(platform::Window&) {}

}  // namespace kv::shell
