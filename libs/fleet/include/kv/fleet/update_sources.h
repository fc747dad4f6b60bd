// Where the agent looks for updates, built afresh from the effective settings and the
// channel: the release endpoints in the order the self-update client tries them, the
// Engine's floor policy, the organisation's update policy with the device key, and
// whether looking is possible at all. Pure apart from resolve_update_sources, which
// reads update.json and policy.json for the channel. Used by the update check and
// install_update.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/config/settings.h"

namespace kv::fleet {

struct UpdateSources {
  enum class Kind { NotEnrolled, Disabled, Ready };
  std::vector<std::string> endpoints;
  std::optional<std::string> policy_url;
  // (URL of the organisation's update policy, device key)
  std::optional<std::pair<std::string, std::string>> managed_policy;
  Kind kind = Kind::NotEnrolled;
};

// Every byte but ASCII letters, digits, "-" and "_" as %XX, so that a channel can
// neither leave its path segment or query value nor climb with "..".
std::string percent_encode_channel(std::string_view channel);

// The Engine URL with trailing "/" removed, then a final "/api/v1" removed, then
// trailing "/" removed again.
std::string update_base(std::string_view engine_url);

// `latest_manifest_url` is the public manifest of the build (latest_manifest_url()).
UpdateSources update_sources(const config::EffectiveSettings& settings, std::string_view channel,
                             std::string_view latest_manifest_url);

// The channel: the organisation's pinned channel while its policy has `fleet` true,
// else the channel of update.json.
std::string effective_channel(const std::filesystem::path& update_json, const std::filesystem::path& policy_json);
UpdateSources resolve_update_sources(const std::filesystem::path& update_json, const std::filesystem::path& policy_json,
                                     const config::EffectiveSettings& settings, std::string_view latest_manifest_url);

}  // namespace kv::fleet
