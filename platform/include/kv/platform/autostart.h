// Launch at login through an XDG autostart entry.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kv/platform/shell.h"

namespace kv::platform {

// `app_name` names the entry file; `executable` is the program started at login.
std::unique_ptr<Autostart> make_xdg_autostart(std::string app_name, std::filesystem::path executable);

}  // namespace kv::platform
