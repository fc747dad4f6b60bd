// What the web engine needs of the process that starts it: its helper programs, and an
// environment that opens no inspector in a build for use.
#pragma once

#include <filesystem>
#include <string>

namespace kv::platform {

// The first of WebKit's helper programs that is missing, as a path; empty when all are
// there. They are looked for in WEBKIT_EXEC_PATH when set, else in `default_dir`.
std::string missing_web_runtime(const std::filesystem::path& default_dir);

// Removes every WEBKIT_INSPECTOR_* variable from this process's environment, so neither
// the web engine nor its helper processes open a remote inspector for whoever set one.
// Run before WebKit starts, and before any other thread exists (it edits the environment).
void scrub_inspector_environment();

}  // namespace kv::platform
