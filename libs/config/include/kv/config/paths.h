// The per-user data directory and the names of the files in it. Paths are computed
// afresh on every call from the environment; nothing here creates anything.
#pragma once

#include <filesystem>

#include "kv/result.h"

namespace kv::config {

namespace fs = std::filesystem;

// `.kestrelon` in the user's home: HOME, else the home of the password-database entry.
// Never a relative path: a planted ./.kestrelon could otherwise redirect the agent.
fs::path data_dir();

fs::path config_json_path();
fs::path tools_json_path();
fs::path update_json_path();
fs::path policy_json_path();
fs::path entitlement_json_path();
fs::path protection_json_path();
fs::path window_state_json_path();
fs::path events_db_path();
// The agent's own summary of events.db (activity aggregates), so a new process need not
// read every row again.
fs::path activity_aggregates_path();
fs::path logs_dir();

// Creates the data directory (mode 0700) with its parents; an existing one is kept.
bool ensure_data_dir();

// Creates `dir` and every missing ancestor, each new one with mode 0700 (the agent's
// folders hold the device key and the log). Existing folders keep their mode.
Status create_private_dirs(const fs::path& dir);

}  // namespace kv::config
