// The GTK 3 + WebKitGTK 4.1 shell: the main window (created hidden, its web view made
// when first shown), the page served from the compiled-in assets over the app's own
// secure scheme, the script-message bridge, libnotify and the tray icon as a
// StatusNotifierItem with its menu over D-Bus (linux/status_notifier.h).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kv/platform/assets.h"
#include "kv/platform/shell.h"

namespace kv::platform {

struct GtkOptions {
  std::string app_id;        // reverse-domain application identifier
  std::string app_name;      // "Kestrelon Vantle"
  const AssetTable* assets = nullptr;
  bool devtools = false;
  // Where the page's web context keeps its local storage and cache (made 0700); empty
  // leaves WebKit's defaults.
  std::filesystem::path web_data_dir;
  // Builds made for testing only: WebKitWebDriver may drive the main window's view.
  bool automation = false;
  // The page's answer to a command name the invoke handler does not take.
  std::function<std::string(std::string_view)> command_not_found;
};

// Fails (the build error of start-up) when there is no display or GTK cannot start.
Result<std::unique_ptr<Shell>> make_gtk_shell(GtkOptions options);

}  // namespace kv::platform
