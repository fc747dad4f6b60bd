/*
 * Decides where an agent fetches updates from. update_sources sorts the settings into not
 * enrolled, disabled or ready. A ready agent gets either its configured update URL alone, or a
 * templated Engine endpoint plus the latest-manifest URL together with a policy URL. An enrolled
 * agent also gets the managed-policy endpoint with its API key. resolve_update_sources first picks
 * the channel, then hands it to update_sources.
 */
#include "kv/fleet/update_sources.h"

#include <fmt/format.h>

#include "kv/fleet/update_files.h"

namespace kv::fleet {
namespace {

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// Keeps only ASCII letters, digits, '-' and '_', and turns every other byte into %XX in upper-case
// hex. For example, "beta 1" becomes "beta%201", and a multi-byte UTF-8 character gives one escape
// per byte.
std::string percent_encode_channel(std::string_view channel) {
  std::string out;
  for (unsigned char c : channel) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (keep) out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string update_base(std::string_view engine_url) {
  // Both spellings, with and without a trailing "/", name the same Engine.
  std::string_view base = strip_trailing_slashes(engine_url);
  constexpr std::string_view api = "/api/v1";
  if (base.size() >= api.size() && base.substr(base.size() - api.size()) == api) base.remove_suffix(api.size());
  return std::string(strip_trailing_slashes(base));
}

UpdateSources update_sources(const config::EffectiveSettings& settings, std::string_view channel,
                             std::string_view latest_manifest_url) {
  UpdateSources out;
  // Enrolled means an API key is present and the Engine URL came from somewhere other than the
  // default.
  const bool enrolled =
      settings.api_key.has_value() && settings.source(config::SettingId::EngineUrl) != config::SettingSource::Default;
  if (enrolled) {
    // Only slashes are stripped here, unlike update_base, so an "/api/v1" suffix stays in the
    // managed-policy URL.
    out.managed_policy.emplace(std::string(strip_trailing_slashes(settings.engine_url)) + "/agent/managed-policy",
                               *settings.api_key);
  } else if (settings.locked.empty() || settings.enrolment_token.has_value()) {
    // Reached when not enrolled and either nothing is locked or an enrolment token is present.
    // Locked settings without a token fall through to the updater checks instead.
    out.kind = UpdateSources::Kind::NotEnrolled;
    return out;
  }
  if (!settings.updater_enabled) {
    out.kind = UpdateSources::Kind::Disabled;
    return out;
  }
  out.kind = UpdateSources::Kind::Ready;
  if (settings.update_url) {
    // An explicit update URL replaces both derived endpoints and leaves policy_url unset.
    out.endpoints = {*settings.update_url};
    return out;
  }
  const std::string base = update_base(settings.engine_url);
  const std::string encoded = percent_encode_channel(channel);
  // The double-brace placeholders are kept literally for later filling. The Engine endpoint comes
  // first and the latest-manifest URL second.
  out.endpoints = {base + "/agent/update/" + encoded + "/{{target}}/{{arch}}/{{current_version}}",
                   std::string(latest_manifest_url)};
  out.policy_url = base + "/agent/policy?channel=" + encoded;
  return out;
}

std::string effective_channel(const std::filesystem::path& update_json, const std::filesystem::path& policy_json) {
  UpdateConfig config = load_update_config(update_json);
  PolicyFile policy = load_managed_policy(policy_json);
  // A pinned channel counts only when the policy file loaded and is marked fleet; any other
  // outcome falls back to the update config's channel.
  if (policy.kind == PolicyFile::Kind::Loaded && policy.policy.fleet && policy.policy.pinned_channel) {
    return *policy.policy.pinned_channel;
  }
  return config.channel;
}

UpdateSources resolve_update_sources(const std::filesystem::path& update_json, const std::filesystem::path& policy_json,
                                     const config::EffectiveSettings& settings, std::string_view latest_manifest_url) {
  return update_sources(settings, effective_channel(update_json, policy_json), latest_manifest_url);
}

}  // namespace kv::fleet
