// Tray state and notifications: the protection health shown on the tray icon, the one
// operation through which any part of the agent raises a desktop notification, and the
// process-wide application handle through which the icon is taken away on a fatal
// error.
#pragma once

#include <cstdint>
#include <string_view>

#include "app.h"

namespace kv::shell {

enum class ProtectionHealth : std::uint8_t { Off = 0, Protected = 1, Degraded = 2 };

const char* health_name(ProtectionHealth health);

// Off unless `enabled`; Protected when both listeners answer; else Degraded.
ProtectionHealth health_from(bool enabled, bool proxy_listening, bool pac_serving);

void set_tray_state(App& app, ProtectionHealth health);
void show_notification(App& app, std::string_view title, std::string_view body);
void remove_tray_icon();

// Set once (by build_tray); later sets are dropped. nullptr until then.
void set_app_handle(App* app);
App* app_handle();

}  // namespace kv::shell
