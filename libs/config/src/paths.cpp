/*
 * Places every per-user data file under one folder in the home directory, and creates folders with
 * owner-only access. create_private_dirs recurses up to the first existing ancestor. It then
 * creates each missing level on the way back down, asking for mode 0700.
 */
#include "kv/config/paths.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/home_dir.h"

namespace kv::config {
// With no usable home at all, the root, so every path stays absolute.
fs::path data_dir() { return kv::home_dir().value_or("/") / ".kestrelon"; }
fs::path config_json_path() { return data_dir() / "config.json"; }
fs::path tools_json_path() { return data_dir() / "tools.json"; }
fs::path update_json_path() { return data_dir() / "update.json"; }
fs::path policy_json_path() { return data_dir() / "policy.json"; }
fs::path entitlement_json_path() { return data_dir() / "entitlement.json"; }
fs::path protection_json_path() { return data_dir() / "protection.json"; }
fs::path window_state_json_path() { return data_dir() / "window-state.json"; }
fs::path events_db_path() { return data_dir() / "events.db"; }
fs::path activity_aggregates_path() { return data_dir() / "activity-cache.bin"; }
fs::path logs_dir() { return data_dir() / "logs"; }

bool ensure_data_dir() { return create_private_dirs(data_dir()).ok(); }

Status create_private_dirs(const fs::path& dir) {
  // An empty path, as parent_path() gives for a bare file name, needs nothing done.
  if (dir.empty()) return Status::success();
  struct stat st{};
  // An existing folder is accepted as it is, whatever its mode. An existing path that is not a
  // folder fails with EEXIST's text.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::success();
    return err("could not create " + dir.string() + ": " + std::strerror(EEXIST) + " (os error " +
               std::to_string(EEXIST) + ")");
  }
  fs::path parent = dir.parent_path();
  // The test parent != dir stops the recursion at the root, whose parent is itself.
  if (!parent.empty() && parent != dir) {
    Status s = create_private_dirs(parent);
    if (!s) return s;
  }
  // EEXIST is tolerated in case another process created the folder meanwhile; the stat after it
  // confirms the path really is a folder.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    int e = errno;
    return err("could not create " + dir.string() + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")");
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return err("could not create " + dir.string() + ": " + std::strerror(ENOTDIR) + " (os error " +
               std::to_string(ENOTDIR) + ")");
  }
  return Status::success();
}

}  // namespace kv::config
