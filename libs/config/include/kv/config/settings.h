// The effective settings resolver: merges the managed configuration over config.json
// and the built-in defaults (the organisation always wins), with the source of every
// setting and the set the organisation locks, and derives whether the Engine is a
// custom one and which dashboard goes with it. Nothing is cached: every caller resolves
// afresh, so a change to the policy file or config.json counts at the next use.
// Callers: the settings views, the protection status, the set-up step, the fleet,
// connect and update code.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/config/config_file.h"
#include "kv/config/managed_config.h"

namespace kv::config {

// Build settings: the maker's cloud Engine (https, path /api/v1) and dashboard.
extern const std::string_view DEFAULT_ENGINE_URL;
extern const std::string_view DEFAULT_DASHBOARD_URL;
// The dashboard of a development Engine on a loopback host.
inline constexpr std::string_view LOCAL_DASHBOARD_URL = "http://localhost:3001";

// In id order; each is named by its key in the policy file or config.json.
enum class SettingId : std::size_t {
  EngineUrl,
  ApiKey,
  DashboardUrl,
  TriageSetting,
  EnrolmentToken,
  UpdaterEnabled,
  UpdateUrl,
  Disclosure,
  OnEngineUnreachable,
};
inline constexpr std::size_t SETTING_COUNT = 9;
std::string_view setting_key(SettingId id);

// In order of precedence.
enum class SettingSource { Managed, ConfigFile, Default };

enum class DisclosureMode { Masked, MetadataOnly };
enum class TriageMode { Off, Escalate, Local };

std::string_view disclosure_name(DisclosureMode mode);  // "masked" | "metadata_only"
std::string_view triage_name(TriageMode mode);          // "off" | "escalate" | "local"

struct EffectiveSettings {
  std::string engine_url;
  std::string dashboard_url;  // may be empty
  std::optional<std::string> api_key;
  std::optional<std::string> enrolment_token;
  std::optional<std::string> update_url;
  bool updater_enabled = true;
  bool custom_engine = false;
  DisclosureMode disclosure = DisclosureMode::Masked;
  bool hold_when_unreachable = false;
  TriageMode triage = TriageMode::Off;
  std::array<SettingSource, SETTING_COUNT> sources{};
  // Exactly the ids whose source is managed, in id order.
  std::vector<SettingId> locked;

  SettingSource source(SettingId id) const { return sources[static_cast<std::size_t>(id)]; }
  bool is_locked(SettingId id) const;
};

// Reads config.json (config_json_path) and resolves. Never fails, logs nothing.
EffectiveSettings resolve_settings(const ManagedConfiguration& managed);
// The same from a config.json record already read.
EffectiveSettings resolve_settings(const ManagedConfiguration& managed, const Config& config);

// (Engine URL, enrolment token) when the organisation set an enrolment token.
std::optional<std::pair<std::string, std::string>> managed_enrolment_credentials(const EffectiveSettings& settings);

// nullopt for a text that names no disclosure mode.
std::optional<DisclosureMode> parse_disclosure(std::string_view text);
// Anything unrecognised, "off" included, is Off; "hybrid" is read as Escalate.
TriageMode parse_triage(std::string_view text);

// (scheme, rest) split at the first "://".
std::optional<std::pair<std::string, std::string>> split_url_scheme(std::string_view url);
// "scheme://authority", as written (no lower-casing, port and user information kept).
std::optional<std::string> url_origin(std::string_view url);
bool is_default_engine_origin(std::string_view url);
// The one loopback test of a URL, for the settings and for every request: the URL as
// libcurl parses it has no user information and its host is exactly "localhost",
// "127.0.0.1" or "[::1]" (case counts; libcurl writes numeric hosts in their usual form,
// so "127.1" and "[0:0:0:0:0:0:0:1]" count).
bool is_loopback_url(std::string_view url);
// Not the maker's Engine: neither its origin nor a loopback host, or user information
// in the authority (which could make a URL look like one it is not).
bool is_custom_engine(std::string_view url);
std::string dashboard_url_for(const std::optional<std::string>& explicit_dashboard,
                              const std::optional<std::string>& explicit_engine_url);

// The URL without the user information (`name:secret@`) of its authority. A URL is
// shown, logged and turned into a dashboard only in this form.
std::string without_user_info(std::string_view url);

}  // namespace kv::config
