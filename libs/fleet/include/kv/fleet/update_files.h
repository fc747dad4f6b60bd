// The update side's three small files in the data directory and the update floor:
// update.json (this device's update settings and memory), policy.json (the last update
// policy the organisation sent), entitlement.json (plan figures written elsewhere, only
// read here). Also the per-installation cohort id (SipHash-1-3, siphash.h) and the
// version parser. Used by the status snapshot, the update check and the update
// commands; nothing else reads or writes these files.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::fleet {

namespace fs = std::filesystem;

enum class UpdateMode { Automatic, Notify, Off };
const char* to_string(UpdateMode mode);
std::optional<UpdateMode> parse_update_mode(std::string_view text);

struct UpdateConfig {
  UpdateMode mode = UpdateMode::Automatic;
  std::string channel = "stable";
  std::string cohort_id;  // empty: not generated yet
  std::optional<std::uint64_t> last_check;
  std::optional<std::string> min_version;
  bool operator==(const UpdateConfig&) const = default;
};

struct ManagedPolicy {
  bool fleet = false;  // the other three take effect only while true
  std::optional<UpdateMode> force_update_mode;
  std::optional<std::string> pinned_channel;
  std::optional<std::string> min_version_override;
  bool operator==(const ManagedPolicy&) const = default;
};

// The Engine's floor policy answer.
struct Policy {
  std::optional<std::string> min_version;
  bool operator==(const Policy&) const = default;
};

struct CachedEntitlement {
  std::optional<std::string> mode;
  std::optional<std::uint32_t> seats;
  std::optional<std::uint64_t> scans_used;
  std::optional<std::uint64_t> scan_allowance;
  std::optional<std::string> as_of;
  bool operator==(const CachedEntitlement&) const = default;
};

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// The agent's own version ("0.8.2"), the only one the update side compares with.
const char* running_version();

std::optional<Version> parse_version(std::string_view text);
std::optional<std::string> effective_min_version(const UpdateConfig& config, const std::optional<ManagedPolicy>& policy);
// True when both parse and `version` is lower than `floor`.
bool below_floor(std::string_view version, const std::optional<std::string>& floor);

// Strict readers of the documents (nullopt: invalid) and the exact writing form.
std::optional<UpdateConfig> parse_update_config(std::string_view text);
std::optional<ManagedPolicy> parse_managed_policy(std::string_view text);
std::optional<Policy> parse_policy(std::string_view text);
std::optional<CachedEntitlement> parse_cached_entitlement(std::string_view text);
std::string serialize_update_config(const UpdateConfig& config);
std::string serialize_managed_policy(const ManagedPolicy& policy);

// Never fails: missing, unreadable or invalid gives the defaults.
UpdateConfig load_update_config(const fs::path& path);
// Creates the folder, then replaces the file with the atomic write.
Status save_update_config(const UpdateConfig& config, const fs::path& path);

struct PolicyFile {
  enum class Kind { Loaded, Missing, Unreadable };
  Kind kind = Kind::Missing;
  ManagedPolicy policy;  // when Loaded
  // The policy when loaded; none for a missing or unreadable file.
  std::optional<ManagedPolicy> as_optional() const {
    return kind == Kind::Loaded ? std::optional<ManagedPolicy>(policy) : std::nullopt;
  }
};
PolicyFile load_managed_policy(const fs::path& path);
Status save_managed_policy(const ManagedPolicy& policy, const fs::path& path);

CachedEntitlement load_cached_entitlement(const fs::path& path);

// 16 lower-case hex digits: SipHash-1-3 under the zero key of the time in nanoseconds
// (16 bytes, little-endian) followed by the process id (4 bytes, little-endian).
std::string cohort_id_from(unsigned __int128 unix_nanos, std::uint32_t pid);
// Generates the id when `config` has none and saves the config to update_json_path()
// (a save error is dropped); answers the id.
std::string ensure_cohort_id(UpdateConfig& config);
// The id stored in update.json at `path`, generating and saving one when there is none.
std::string load_cohort_id(const fs::path& path);

}  // namespace kv::fleet
