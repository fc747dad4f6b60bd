// The GTK 3 + WebKitGTK 4.1 shell: the main window (created hidden, its web view made
// when first shown), the page served from the compiled-in assets over the app's own
// secure scheme, the script-message bridge, the StatusNotifierItem tray and libnotify.
#pragma once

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
};

// Fails (the build error of start-up) when there is no display or GTK cannot start.
Result<std::unique_ptr<Shell>> make_gtk_shell(GtkOptions options);

}  // namespace kv::platform
