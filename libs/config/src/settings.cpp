/*
 * Works out each setting's effective value and its source from the machine's managed
 * configuration, the user's config file and built-in defaults. It also holds the URL helpers that
 * classify the Engine. resolve_settings takes managed values first, then config.json, then
 * defaults. It derives the dashboard, disclosure and triage from the Engine URL and from each
 * other, and marks every managed setting as locked. The URL helpers decide whether an Engine is
 * the default one, a loopback one or a custom one, and remove credentials before a URL is used as
 * a dashboard.
 */
#include "kv/config/settings.h"

#include <algorithm>
#include <curl/curl.h>
#include <memory>

#include "kv/config/paths.h"
#include "kv/config/text.h"

namespace kv::config {

const std::string_view DEFAULT_ENGINE_URL = KV_DEFAULT_ENGINE_URL;
const std::string_view DEFAULT_DASHBOARD_URL = KV_DEFAULT_DASHBOARD_URL;

std::string_view setting_key(SettingId id) {
  switch (id) {
    case SettingId::EngineUrl: return "engine_url";
    case SettingId::ApiKey: return "api_key";
    case SettingId::DashboardUrl: return "dashboard_url";
    case SettingId::TriageSetting: return "triage_setting";
    case SettingId::EnrolmentToken: return "enrolment_token";
    case SettingId::UpdaterEnabled: return "updater_enabled";
    case SettingId::UpdateUrl: return "update_url";
    case SettingId::Disclosure: return "disclosure";
    case SettingId::OnEngineUnreachable: return "on_engine_unreachable";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

std::string_view disclosure_name(DisclosureMode mode) {
  return mode == DisclosureMode::MetadataOnly ? "metadata_only" : "masked";
}

std::string_view triage_name(TriageMode mode) {
  switch (mode) {
    case TriageMode::Escalate: return "escalate";
    case TriageMode::Local: return "local";
    case TriageMode::Off: break;
  }
  return "off";
}

bool EffectiveSettings::is_locked(SettingId id) const {
  return std::find(locked.begin(), locked.end(), id) != locked.end();
}

EffectiveSettings resolve_settings(const ManagedConfiguration& managed) {
  return resolve_settings(managed, load_config(config_json_path()));
}

EffectiveSettings resolve_settings(const ManagedConfiguration& m, const Config& c) {
  EffectiveSettings s;
  // sources is indexed by the SettingId's numeric value.
  auto set_source = [&](SettingId id, SettingSource src) { s.sources[static_cast<std::size_t>(id)] = src; };

  // Engine URL: config.json's base_url counts exactly as stored, even when empty.
  SettingSource engine_source = SettingSource::Default;
  if (m.engine_url) {
    s.engine_url = *m.engine_url;
    engine_source = SettingSource::Managed;
  } else if (c.base_url) {
    s.engine_url = *c.base_url;
    engine_source = SettingSource::ConfigFile;
  } else {
    s.engine_url = std::string(DEFAULT_ENGINE_URL);
  }
  set_source(SettingId::EngineUrl, engine_source);
  // This is computed before the disclosure default, which depends on it.
  s.custom_engine = is_custom_engine(s.engine_url);

  // The organisation's Engine comes with its own dashboard; the user's explicit one is
  // then ignored.
  std::optional<std::string> explicit_dashboard =
      engine_source != SettingSource::Managed ? c.dashboard_url : std::nullopt;
  // A default engine URL is not passed on, so with no explicit dashboard the default dashboard is
  // chosen.
  std::optional<std::string> explicit_engine =
      engine_source != SettingSource::Default ? std::optional<std::string>(s.engine_url) : std::nullopt;
  s.dashboard_url = dashboard_url_for(explicit_dashboard, explicit_engine);
  // With a managed Engine the dashboard is marked managed, even though it is derived rather than
  // read.
  set_source(SettingId::DashboardUrl, engine_source == SettingSource::Managed ? SettingSource::Managed
                                      : c.dashboard_url                      ? SettingSource::ConfigFile
                                                                             : SettingSource::Default);

  // The API key comes only from config.json; the managed configuration has no key for it.
  s.api_key = c.api_key;
  set_source(SettingId::ApiKey, c.api_key ? SettingSource::ConfigFile : SettingSource::Default);

  s.enrolment_token = m.enrolment_token;
  set_source(SettingId::EnrolmentToken, m.enrolment_token ? SettingSource::Managed : SettingSource::Default);
  s.update_url = m.update_url;
  set_source(SettingId::UpdateUrl, m.update_url ? SettingSource::Managed : SettingSource::Default);

  if (m.updater_enabled) {
    // Only 1, on, yes and true, in any ASCII case and with white space around, enable the updater.
    // Any other managed text, such as "0" or "enabled", disables it.
    std::string v = ascii_lower(trim_unicode(*m.updater_enabled));
    s.updater_enabled = v == "1" || v == "on" || v == "yes" || v == "true";
    set_source(SettingId::UpdaterEnabled, SettingSource::Managed);
  } else {
    s.updater_enabled = true;
    set_source(SettingId::UpdaterEnabled, SettingSource::Default);
  }

  // A disclosure the agent cannot read falls to the one that sends less.
  if (m.disclosure) {
    s.disclosure = parse_disclosure(*m.disclosure).value_or(DisclosureMode::MetadataOnly);
    set_source(SettingId::Disclosure, SettingSource::Managed);
  } else {
    // A custom Engine defaults to metadata only; the default Engine or a loopback Engine defaults
    // to masked.
    s.disclosure = s.custom_engine ? DisclosureMode::MetadataOnly : DisclosureMode::Masked;
    set_source(SettingId::Disclosure, SettingSource::Default);
  }

  if (m.on_engine_unreachable) {
    // Only "hold", in any ASCII case, holds; any other managed text means not holding.
    s.hold_when_unreachable = ascii_lower(trim_unicode(*m.on_engine_unreachable)) == "hold";
    set_source(SettingId::OnEngineUnreachable, SettingSource::Managed);
  } else {
    s.hold_when_unreachable = false;
    set_source(SettingId::OnEngineUnreachable, SettingSource::Default);
  }

  // With metadata only nothing of a prompt goes to the Engine, so triage must be local;
  // it is then the organisation's exactly when the disclosure is.
  if (s.disclosure == DisclosureMode::MetadataOnly) {
    s.triage = TriageMode::Local;
    set_source(SettingId::TriageSetting, s.source(SettingId::Disclosure) == SettingSource::Managed
                                             ? SettingSource::Managed
                                             : SettingSource::Default);
  } else if (m.triage_setting) {
    // An unrecognised managed triage text resolves to Off, yet its source is still Managed and the
    // setting is locked.
    s.triage = parse_triage(*m.triage_setting);
    set_source(SettingId::TriageSetting, SettingSource::Managed);
  } else {
    s.triage = TriageMode::Off;
    set_source(SettingId::TriageSetting, SettingSource::Default);
  }

  // locked lists the managed settings in SettingId order.
  for (std::size_t i = 0; i < SETTING_COUNT; ++i) {
    if (s.sources[i] == SettingSource::Managed) s.locked.push_back(static_cast<SettingId>(i));
  }
  return s;
}

std::optional<std::pair<std::string, std::string>> managed_enrolment_credentials(const EffectiveSettings& s) {
  // The pair is the resolved engine URL, whichever source it came from, and the managed token.
  if (!s.enrolment_token) return std::nullopt;
  return std::make_pair(s.engine_url, *s.enrolment_token);
}

std::optional<DisclosureMode> parse_disclosure(std::string_view text) {
  std::string v = ascii_lower(trim_unicode(text));
  if (v == "masked") return DisclosureMode::Masked;
  if (v == "metadata_only" || v == "metadata-only" || v == "metadataonly") return DisclosureMode::MetadataOnly;
  return std::nullopt;
}

TriageMode parse_triage(std::string_view text) {
  // Anything not recognised, including empty text, means Off.
  std::string v = unicode_lower(trim_unicode(text));
  if (v == "local" || v == "localonly" || v == "local_only" || v == "local-only") return TriageMode::Local;
  if (v == "escalate" || v == "hybrid") return TriageMode::Escalate;
  return TriageMode::Off;
}

std::optional<std::pair<std::string, std::string>> split_url_scheme(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  return std::make_pair(std::string(url.substr(0, at)), std::string(url.substr(at + 3)));
}

std::optional<std::string> url_origin(std::string_view url) {
  auto parts = split_url_scheme(url);
  if (!parts) return std::nullopt;
  auto& [scheme, rest] = *parts;
  std::string authority = rest.substr(0, rest.find('/'));
  if (scheme.empty() || authority.empty()) return std::nullopt;
  return scheme + "://" + authority;
}

bool is_default_engine_origin(std::string_view url) {
  auto origin = url_origin(url);
  // Origins are compared as plain text, so a difference in case or an explicit default port makes
  // the Engine non-default.
  return origin && origin == url_origin(DEFAULT_ENGINE_URL);
}

bool is_loopback_url(std::string_view url) {
  // The host as libcurl reads it, the reading every request uses: a text that only looks
  // like a loopback address before an "@" or a "\" is not taken for one.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  // A URL that libcurl will not parse is never loopback.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return false;
  auto has = [&](CURLUPart part) {
    char* text = nullptr;
    bool found = curl_url_get(u.get(), part, &text, 0) == CURLUE_OK && text;
    curl_free(text);
    return found;
  };
  // User information makes the Engine custom: such a URL is never the local one.
  if (has(CURLUPART_USER) || has(CURLUPART_PASSWORD)) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  const std::string_view h = host;
  // Compared as written (case counts): an Engine named otherwise is classed as custom.
  const bool loopback = h == "localhost" || h == "127.0.0.1" || h == "[::1]";
  curl_free(host);
  return loopback;
}

namespace {
// [begin, end) of the authority, after the first "://" up to "/", "?" or "#".
std::optional<std::pair<size_t, size_t>> authority_span(std::string_view url) {
  size_t at = url.find("://");
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at + 3;
  size_t end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return std::make_pair(begin, end);
}
}  // namespace

bool is_custom_engine(std::string_view url) {
  if (auto span = authority_span(url)) {
    if (url.substr(span->first, span->second - span->first).find('@') != std::string_view::npos) return true;
  }
  return !(is_default_engine_origin(url) || is_loopback_url(url));
}

std::string dashboard_url_for(const std::optional<std::string>& explicit_dashboard,
                              const std::optional<std::string>& explicit_engine_url) {
  if (explicit_dashboard) {
    std::string_view d = trim_unicode(*explicit_dashboard);
    if (!d.empty()) {
      while (!d.empty() && d.back() == '/') d.remove_suffix(1);
      return std::string(d);
    }
  }
  // A loopback Engine pairs with the local dashboard, a custom one with its own origin, and the
  // default Engine with the default dashboard.
  if (explicit_engine_url) {
    if (is_loopback_url(*explicit_engine_url)) return std::string(LOCAL_DASHBOARD_URL);
    if (!is_default_engine_origin(*explicit_engine_url)) {
      // The Engine's credentials never travel on to the browser.
      if (auto origin = url_origin(*explicit_engine_url)) return without_user_info(*origin);
    }
  }
  return std::string(DEFAULT_DASHBOARD_URL);
}

std::string without_user_info(std::string_view url) {
  auto span = authority_span(url);
  if (!span) return std::string(url);
  std::string_view authority = url.substr(span->first, span->second - span->first);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, span->first));
  out += url.substr(span->first + at + 1);
  return out;
}

}  // namespace kv::config
