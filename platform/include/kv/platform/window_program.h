// The window program's side (GTK 3 + WebKitGTK 4.1): the window `main` with its page,
// driven by the agent over the private socket it inherited (linux/window_wire.h). It
// ends when the agent closes that socket or dies.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "kv/platform/assets.h"

namespace kv::platform {

struct WindowProgramOptions {
  int link_fd = 3;
  std::string app_id;
  std::string app_name;
  const AssetTable* assets = nullptr;
  std::filesystem::path web_data_dir;
  bool automation = false;  // builds made for testing only
  bool devtools = false;
  // The page's section when the agent's last window was hidden: the page opens there.
  std::optional<std::string> section;
};

// Runs the window until the agent lets go of it; the process's exit code (0, or 1 when
// the display cannot be opened). The caller has scrubbed the inspector variables
// (web_runtime.h) before any thread exists.
int run_window_program(WindowProgramOptions options);

}  // namespace kv::platform
