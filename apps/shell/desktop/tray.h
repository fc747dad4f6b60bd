// The tray: the protection health shown on the tray icon (set_tray_state: set-up,
// protection changes, the status monitor, protection_status), the one operation through
// which any part of the agent raises a desktop notification, the process-wide
// application handle through which the icon is taken away on a fatal error, and the
// icon itself with its menu and tasks (build_tray, from the set-up step, which
// registers TrayMenuState and sets the handle; until then the display operations
// change nothing).
//
// Threads: the menu and icon handlers run on the event-loop thread, including the
// toggle's first readings; tray_toggle and tray_update_check are tasks on the runtime
// that nothing waits for. set_tray_state and show_notification may be called from any
// thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "fleet/update_check.h"

namespace kv::shell {

enum class ProtectionHealth : std::uint8_t { Off = 0, Protected = 1, Degraded = 2 };

const char* health_name(ProtectionHealth health);

// Off unless `enabled`; Protected when both listeners answer; else Degraded.
ProtectionHealth health_from(bool enabled, bool proxy_listening, bool pac_serving);

// The tray icon's id; the tray holds exactly one icon.
inline constexpr std::string_view kTrayId = "quessel";

// The two icon images, built into the program: each drawn for several sizes (PNG
// bytes, smallest first) and as a symbolic icon (SVG) that a tray host recolours for
// its panel.
struct TrayIconImage {
  int size = 0;
  std::string_view png;
};
const std::vector<TrayIconImage>& tray_icon_images(bool is_protected);
std::string_view tray_icon_symbolic_svg(bool is_protected);
// The symbolic icon's name ("kestrelon-protected-symbolic", ...).
std::string_view tray_icon_name(bool is_protected);
// An icon as the tray gets it: every size, and the symbolic icon's name once
// install_tray_icon_theme has put the symbolic icons in place (none before).
platform::TrayIcon tray_icon(bool is_protected);

// Writes the symbolic icons where a tray host finds them by name: under `theme_dir`,
// in hicolor/scalable/status/, each only when it differs from what is there. build_tray
// uses `icons` in the data directory, so whatever way the agent was installed, the
// icons are where its tray points.
Status install_tray_icon_theme(const std::filesystem::path& theme_dir);

// Application-managed (App::manage) by build_tray. The items are the menu's entries
// by id; each mutex serialises the updates of its item.
struct TrayMenuState {
  std::mutex status_mu;
  std::string status_item = "status";
  std::mutex toggle_mu;
  std::string toggle_item = "toggle";
  // Which image the icon shows: 0 not protected, 1 protected, 255 none applied yet.
  // icon_mu holds the exchange and the image change together: two racing calls
  // otherwise could set their images in the opposite order of their exchanges and
  // leave the wrong image for good (the next call for the same want skips the repair).
  std::mutex icon_mu;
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

// The menu as it is built, top to bottom: status, separator, toggle, separator, open,
// updates, separator, Quit.
std::vector<platform::MenuEntry> tray_menu();

// Builds the icon with its menu and handlers after registering TrayMenuState and the
// application handle. Fails when the icon cannot be decoded or the shell cannot make
// the icon (for the set-up step, which then ends the agent).
Status build_tray(App& app);

// The handlers build_tray installs (event-loop thread): a menu item by its id, and a
// left-button click released on the icon.
void on_tray_menu_event(App& app, const std::string& item_id);
void on_tray_icon_event(App& app);

// What a tray toggle needs from outside, replaceable so that tests drive it without
// the sidecar or real time.
struct TrayToggleHooks {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(120);
  std::function<asio::awaitable<Status>(App&, bool)> change;  // apply_protection
  std::function<ProtectionHealth()> look;  // the probe, then the flag (blocking)
};
TrayToggleHooks default_tray_toggle_hooks();

// The toggle item's click: refused while one runs; otherwise the live reading decides
// the direction (only Protected turns off) and tray_toggle starts.
void toggle_protection_from_tray(App& app, const TrayToggleHooks& hooks = default_tray_toggle_hooks());

// One protection change under the time limit, then the live state on the tray and, on
// failure or time-out, the window and a notification.
asio::awaitable<void> tray_toggle(App& app, bool enabling, TrayToggleHooks hooks);

// One interactive update check ending in a notification of its outcome.
asio::awaitable<void> tray_update_check(App& app);

struct TrayNotification {
  std::string title;
  std::string body;
  bool operator==(const TrayNotification&) const = default;
};
TrayNotification update_notification(const UpdateState& state);

}  // namespace kv::shell
