// config.json: the agent's own small configuration (Engine URL it connected against,
// device key, explicit dashboard URL). A change of one member (connect storing the device
// key, sign-out removing it) loads, changes and saves under lock_file_for_update
// (file_lock.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::config {

struct Config {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> dashboard_url;
  bool operator==(const Config&) const = default;
};

// Never fails: a missing, unreadable or invalid file reads as every member absent.
Config load_config(const std::filesystem::path& path);
// config.json's text as load_config reads it: the defaults for anything not valid.
Config parse_config(std::string_view text);

// Creates the folder, then writes pretty-printed JSON with the atomic write, mode 0600.
Status save_config(const Config& config, const std::filesystem::path& path);

// The exact bytes save_config writes.
std::string serialize_config(const Config& config);

}  // namespace kv::config
