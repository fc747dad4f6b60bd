// The organisation's managed configuration: machine policy in one JSON file (by default
// /etc/kestrelon/managed.json, a build setting), one object whose members are the
// setting names. Read afresh on every call, never cached; reading never fails towards
// the caller: a missing file is an empty configuration and everything else that goes
// wrong becomes a problem text. Callers: the settings views, the protection status, the
// set-up step and the fleet and update commands, each passing the result to
// resolve_settings (settings.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::config {

struct ManagedConfiguration {
  // In the order in which they arose.
  std::vector<std::string> problems;
  // Present only for an acceptable value; trimmed of Unicode white space, never empty.
  std::optional<std::string> engine_url;
  std::optional<std::string> enrolment_token;
  std::optional<std::string> updater_enabled;
  std::optional<std::string> update_url;
  std::optional<std::string> disclosure;
  std::optional<std::string> on_engine_unreachable;
  std::optional<std::string> triage_setting;
  bool operator==(const ManagedConfiguration&) const = default;
};

// One member of the policy object, typed before it is matched to a setting: a JSON
// string is a text, a JSON integer from 0 to 2^63-1 an integer, anything else other.
struct ManagedValue {
  enum class Kind { Text, Integer, Other };
  Kind kind = Kind::Other;
  std::string text;
  std::uint64_t integer = 0;
};

struct ManagedEntry {
  std::string name;  // as written in the file (after JSON unescaping)
  ManagedValue value;
};

// The members of a policy document in document order, duplicates kept; nullopt when
// the text is not one JSON object (or not valid JSON, UTF-8 or otherwise).
std::optional<std::vector<ManagedEntry>> parse_managed_entries(std::string_view text);

// Matches entries to the seven settings; `label` names the source in problem texts.
ManagedConfiguration apply_managed_entries(const std::vector<ManagedEntry>& entries, std::string_view label);

// The text of "could not be read" for a file whose policy is refused or unreadable.
std::string unreadable_problem(std::string_view label, std::string_view category);

// The policy file's path: the build setting; in builds made for testing only, the
// environment variable KESTRELON_MANAGED_CONFIG_PATH replaces it when set.
std::filesystem::path managed_config_path();

// Reads the policy file at `path`. Only the administrator sets machine policy: a file
// or folder not owned by root, or writable by group or others, is refused whole.
ManagedConfiguration read_managed_settings_from(const std::filesystem::path& path);

// read_managed_settings_from(managed_config_path()).
ManagedConfiguration read_managed_settings();

}  // namespace kv::config
