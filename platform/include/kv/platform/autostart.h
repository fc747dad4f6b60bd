// Launch at login through an XDG autostart entry: a desktop entry in
// $XDG_CONFIG_HOME/autostart (else ~/.config/autostart) whose Exec is the agent's
// executable alone. The protection switch enables it when protection goes on and
// removes it when protection goes off.
//
// Never for an executable in the build tree, so a test or developer run leaves no entry.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "kv/platform/shell.h"
#include "kv/result.h"

namespace kv::platform {

// `app_name` names the entry file; `executable` is the program started at login.
std::unique_ptr<Autostart> make_xdg_autostart(std::string app_name, std::filesystem::path executable);

// The autostart folder of the current environment.
std::filesystem::path xdg_autostart_dir();
// "Kestrelon Vantle" -> "kestrelon-vantle.desktop".
std::string autostart_file_name(const std::string& app_name);
// The Exec value for one program path, quoted and escaped as desktop entries require;
// an error for a path no desktop entry can carry (a line break or control character).
Result<std::string> desktop_exec_value(const std::filesystem::path& program);
// The whole entry.
Result<std::string> autostart_entry(const std::string& app_name, const std::filesystem::path& executable);

}  // namespace kv::platform
