// The managed-settings view: the settings the organisation fixed, as the settings screen
// lists them, and the problems found in its managed configuration. Body of the command
// `managed_settings` (run on the blocking pool by the dispatcher).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"
#include "kv/config/settings.h"

namespace kv::shell {

struct SettingRow {
  std::string key;
  std::string label;
  std::string value;
};

struct ManagedSettingsView {
  std::vector<SettingRow> settings;
  std::vector<std::string> problems;
};

// Reads the policy and config.json afresh; logs each problem at warn level every call.
ManagedSettingsView locked_settings();

// The rows of the locked settings in their fixed order, with the problems of `managed`.
ManagedSettingsView managed_settings_view(const config::ManagedConfiguration& managed,
                                          const config::EffectiveSettings& settings);

// {"settings":[{"key":..,"label":..,"value":..}],"problems":[..]}
json serialize_managed_settings(const ManagedSettingsView& view);

// The body of `managed_settings` (blocking).
json managed_settings_answer();

}  // namespace kv::shell
