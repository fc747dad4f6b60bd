// The agent's desktop shell: GLib's main loop, the tray icon as a StatusNotifierItem with
// its menu over D-Bus (linux/status_notifier.h), libnotify, launch at login, the URL
// opener, and the window `main` held by a host (desktop/window_host.h) whose real window
// runs in the window program (GTK 3 + WebKitGTK 4.1, the page served from the
// compiled-in assets over the app's own secure scheme). The agent itself loads neither
// GTK nor WebKit.
//
// Its tray keeps the newest value of each tray property, set from any thread, and applies
// them on the loop.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kv/platform/shell.h"

namespace kv::platform {

struct DesktopOptions {
  std::string app_id;    // reverse-domain application identifier
  std::string app_name;  // "Kestrelon Vantle"
  // The window program (beside the agent's executable).
  std::filesystem::path window_program;
  // Where the page's web context keeps its local storage and cache (made 0700); empty
  // leaves WebKit's defaults.
  std::filesystem::path web_data_dir;
  // Builds made for testing only: WebKitWebDriver may drive the main window's view.
  bool automation = false;
  // How long a hidden window's program lives on, so a quick show again is instant.
  std::chrono::milliseconds end_after_hide{10000};
  // The page's answer to a command name the invoke handler does not take.
  std::function<std::string(std::string_view)> command_not_found;
};

// Fails (the build error of start-up) when there is no display. Shell::run fails when
// WebKit's helper programs are missing altogether: the window could never show its page.
Result<std::unique_ptr<Shell>> make_desktop_shell(DesktopOptions options);

}  // namespace kv::platform
