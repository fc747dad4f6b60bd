// The tasks the tray's menu starts: the protection toggle under a time limit (120 s; its
// steps are TrayToggleHooks, so tests drive it), and one interactive update check ending
// in a notification (its texts are here). Both run on the runtime and nothing waits for
// them.
//
// The toggle claims the toggle item, takes the live reading and races apply_protection
// against the limit (the loser is cancelled); the update check runs run_update_check and
// ends in one notification.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "core/app.h"
#include "core/health.h"
#include "desktop/tray.h"
#include "fleet/update_check.h"

namespace kv::shell {

// What a tray toggle needs from outside, replaceable so that tests drive it without
// the sidecar or real time.
struct TrayToggleHooks {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(120);
  std::function<asio::awaitable<Status>(App&, bool)> change;  // apply_protection
  std::function<ProtectionHealth(App&)> look;  // the probe, then the flag (blocking)
};
TrayToggleHooks default_tray_toggle_hooks();

// The toggle item's click: refused while one runs; otherwise the live reading decides
// the direction (only Protected turns off) and tray_toggle starts.
void toggle_protection_from_tray(AgentTray& tray, const TrayToggleHooks& hooks = default_tray_toggle_hooks());

// One protection change under the time limit, then the live state on the tray and, on
// failure or time-out, the window and a notification. Releases the tray's toggle.
asio::awaitable<void> tray_toggle(std::shared_ptr<AgentTray> tray, bool enabling, TrayToggleHooks hooks);

// One interactive update check ending in a notification of its outcome.
asio::awaitable<void> tray_update_check(App& app);

struct TrayNotification {
  std::string title;
  std::string body;
  bool operator==(const TrayNotification&) const = default;
};
TrayNotification update_notification(const UpdateState& state);

}  // namespace kv::shell
