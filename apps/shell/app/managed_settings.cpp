/*
 * Builds the answer to the managed-settings command: locked_settings reads the managed
 * configuration once, logs its problems, resolves the effective settings from that same read and
 * hands both to managed_settings_view. That view keeps a row only for each locked setting, in the
 * fixed order of the calls below, and serialize_managed_settings turns it into the JSON the page
 * receives.
 */
#include "app/managed_settings.h"

#include "kv/log.h"

namespace kv::shell {

using config::SettingId;

ManagedSettingsView managed_settings_view(const config::ManagedConfiguration& managed,
                                          const config::EffectiveSettings& s) {
  ManagedSettingsView view;
  auto row = [&](SettingId id, const char* label, std::string value) {
    // Values are computed for every setting but kept only when locked; with only UpdaterEnabled
    // locked, the view holds one row, for example "Software updates" with "On".
    if (s.is_locked(id)) view.settings.push_back({std::string(config::setting_key(id)), label, std::move(value)});
  };
  // URLs are shown without their user information; the token is never shown.
  row(SettingId::EngineUrl, "Engine URL", config::without_user_info(s.engine_url));
  row(SettingId::EnrolmentToken, "Enrolment token", "Provided");
  row(SettingId::UpdaterEnabled, "Software updates", s.updater_enabled ? "On" : "Off");
  // An update URL that is not set shows as an empty value.
  row(SettingId::UpdateUrl, "Update server", config::without_user_info(s.update_url.value_or("")));
  row(SettingId::Disclosure, "Disclosure", std::string(config::disclosure_name(s.disclosure)));
  row(SettingId::OnEngineUnreachable, "When the Engine is unreachable", s.hold_when_unreachable ? "hold" : "allow");
  row(SettingId::TriageSetting, "Triage setting", std::string(config::triage_name(s.triage)));
  // Problems are passed on even when no setting is locked.
  view.problems = managed.problems;
  return view;
}

ManagedSettingsView locked_settings() {
  config::ManagedConfiguration managed = config::read_managed_settings();
  // Logged on every call: the administrator sees in the log what the user was shown.
  for (const std::string& problem : managed.problems) {
    log::warn("quessel_shell_lib::managed_settings", "managed configuration", {log::str("problem", problem)});
  }
  return managed_settings_view(managed, config::resolve_settings(managed));
}

json serialize_managed_settings(const ManagedSettingsView& view) {
  json settings = json::array();
  for (const SettingRow& r : view.settings) {
    settings.push_back(json{{"key", r.key}, {"label", r.label}, {"value", r.value}});
  }
  json problems = json::array();
  for (const std::string& p : view.problems) problems.push_back(p);
  return json{{"settings", std::move(settings)}, {"problems", std::move(problems)}};
}

json managed_settings_answer() { return serialize_managed_settings(locked_settings()); }

}  // namespace kv::shell
