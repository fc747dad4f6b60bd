/*
 * Finds the running program's file and starts a new process from it with the current environment,
 * without waiting for that process.
 */
#include "kv/platform/self.h"

#include <spawn.h>

#include <cstdlib>
#include <cstring>


extern char** environ;

namespace kv::platform {

std::filesystem::path current_executable() {
  // Read once and kept, so later calls give the same path even after the file on disk is replaced.
  static const std::filesystem::path recorded = [] {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::filesystem::path{};
    // Replaced before this first read: the kernel marks the old file's name.
    std::string s = p.string();
    constexpr std::string_view deleted = " (deleted)";
    if (s.size() > deleted.size() && s.compare(s.size() - deleted.size(), deleted.size(), deleted) == 0) {
      s.resize(s.size() - deleted.size());
    }
    return std::filesystem::path(s);
  }();
  return recorded;
}

Status start_replacement(const std::filesystem::path& exe, std::vector<std::string> args) {
  // With no arguments, argv[0] is the program's own path.
  if (args.empty()) args.push_back(exe.string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // An empty path, as when /proc/self/exe could not be read, fails as ENOENT without spawning.
  int rc = exe.empty() ? ENOENT : posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return err(std::string("could not restart the agent: ") + std::strerror(rc));
  return {};
}

}  // namespace kv::platform
