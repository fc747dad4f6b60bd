/*
 * Reports the first of two helper executables that is not executable, looking in the directory
 * named by WEBKIT_EXEC_PATH when that is set and non-empty, else in the given default, and returns
 * empty when both pass or no directory is known; it also strips every WEBKIT_INSPECTOR_ variable
 * from the process environment.
 */
#include "kv/platform/web_runtime.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace kv::platform {

std::string missing_web_runtime(const std::filesystem::path& default_dir) {
  std::filesystem::path dir = default_dir;
  if (const char* exec = std::getenv("WEBKIT_EXEC_PATH"); exec && *exec) dir = exec;
  if (dir.empty()) return {};
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    std::filesystem::path p = dir / helper;
    if (::access(p.c_str(), X_OK) != 0) return p.string();
  }
  return {};
}

void scrub_inspector_environment() {
  constexpr std::string_view kPrefix = "WEBKIT_INSPECTOR_";
  // Names are collected first and unset afterwards, because unsetenv changes the environ array
  // while it is being walked.
  std::vector<std::string> names;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with(kPrefix)) continue;
    names.emplace_back(entry.substr(0, entry.find('=')));
  }
  for (const std::string& name : names) ::unsetenv(name.c_str());
}

}  // namespace kv::platform
