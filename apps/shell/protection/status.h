// The status monitor and the protection status. The monitor (started once by the set-up
// step) looks at the protection health every 5 s, keeps the tray in line with it and
// notifies the user when protection stops working and when it works again. The
// protection status is the body of the command `protection_status`, which the page polls.
//
// Its probe runs on the blocking pool, and only while protection is wanted, as the
// supervisor's does.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "core/app.h"
#include "core/json.h"
#include "core/health.h"

namespace kv::shell {

struct LiveHealth {
  bool enabled = false;
  bool proxy_listening = false;
  bool pac_serving = false;
};

enum class HealthTransition { None, Stopped, Resumed };

// What a change of health means to the user; nothing on the first look.
HealthTransition classify_transition(std::optional<ProtectionHealth> previous, ProtectionHealth next);

// Blocking: probe_listeners first, then the protection flag (unreadable = not enabled).
LiveHealth live_health(App& app);

// Logs and notifies for a transition; nothing for None.
void on_protection_health_change(App& app, const LiveHealth& health, HealthTransition transition);

// What the monitor needs from outside, replaceable so that tests drive its turns.
struct StatusMonitorHooks {
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> wait = sleep_for;
  std::function<LiveHealth(App&)> look = live_health;  // runs on the blocking pool
};

// One turn after the wait: skipped while a protection change runs or when the look
// fails; otherwise sets the tray and reports the transition from `previous`.
asio::awaitable<void> status_turn(App& app, const StatusMonitorHooks& hooks,
                                  std::optional<ProtectionHealth>& previous);

// The monitor task: waits 5 s, takes a turn, and again, for the life of the process.
asio::awaitable<void> status_loop(App& app, StatusMonitorHooks hooks = {});

// Spawns status_loop on the runtime, detached.
void start_status_monitor(App& app);

struct ProtectionStatus {
  bool enabled = false;
  bool running = false;
  bool configured = false;
  bool managed_enrolment = false;
  bool starts_at_login = false;
};

// Blocking: probes, sets the tray, resolves the settings, asks launch at login. Never
// notifies.
ProtectionStatus refresh_protection_state(App& app);

// {"enabled":..,"running":..,"configured":..,"managed_enrolment":..,"starts_at_login":..}
json serialize_protection_status(const ProtectionStatus& status);

// The body of the command `protection_status` (blocking).
json protection_status_answer(App& app);

}  // namespace kv::shell
