// Tray state and notifications: the protection health shown on the tray icon
// (set_tray_state: set-up, protection changes, the status monitor, protection_status),
// the one operation through which any part of the agent raises a desktop notification,
// and the process-wide application handle through which the icon is taken away on a
// fatal error. The icon and its menu are built by the tray module (build_tray), which
// registers TrayMenuState and sets the handle; until then these operations change
// nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/app.h"

namespace kv::shell {

enum class ProtectionHealth : std::uint8_t { Off = 0, Protected = 1, Degraded = 2 };

const char* health_name(ProtectionHealth health);

// Off unless `enabled`; Protected when both listeners answer; else Degraded.
ProtectionHealth health_from(bool enabled, bool proxy_listening, bool pac_serving);

// The tray icon's id; the tray holds exactly one icon.
inline constexpr std::string_view kTrayId = "quessel";

// The two icon images, PNG bytes built into the program.
std::string_view protected_icon_png();
std::string_view not_protected_icon_png();

// Application-managed (App::manage) by build_tray. The items are the menu's entries
// by id; each mutex serialises the updates of its item.
struct TrayMenuState {
  std::mutex status_mu;
  std::string status_item = "status";
  std::mutex toggle_mu;
  std::string toggle_item = "toggle";
  // Which image the icon shows: 0 not protected, 1 protected, 255 none applied yet.
  std::atomic<std::uint8_t> icon_on{255};
  // A toggle started from the tray is running: the toggle item keeps its
  // "Connecting…"/"Disconnecting…" text and stays disabled.
  std::atomic<bool> toggle_in_flight{false};
};

void set_tray_state(App& app, ProtectionHealth health);
void show_notification(App& app, std::string_view title, std::string_view body);
void remove_tray_icon();

// Set once (by build_tray); later sets are dropped. nullptr until then.
void set_app_handle(App* app);
App* app_handle();

}  // namespace kv::shell
