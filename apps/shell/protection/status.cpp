#include "protection/status.h"

#include "core/blocking.h"
#include "kv/config/settings.h"
#include "kv/intercept/intercept.h"
#include "kv/log.h"
#include "protection/protection.h"

namespace kv::shell {
namespace {

constexpr const char* kStatusLog = "quessel_shell_lib::status";
constexpr std::chrono::seconds kInterval{5};

}  // namespace

HealthTransition classify_transition(std::optional<ProtectionHealth> previous, ProtectionHealth next) {
  if (!previous) return HealthTransition::None;
  if (next == ProtectionHealth::Degraded && *previous != ProtectionHealth::Degraded) return HealthTransition::Stopped;
  if (next == ProtectionHealth::Protected && *previous == ProtectionHealth::Degraded) return HealthTransition::Resumed;
  return HealthTransition::None;
}

LiveHealth live_health(App& app) {
  // Off needs no probe: an idle agent with protection not wanted looks at one small
  // file. When it is wanted, the probe comes first and the flag is read after it.
  if (!protection_wanted(app)) return LiveHealth{};
  intercept::Listeners l = intercept::probe_listeners();
  return LiveHealth{protection_wanted(app), l.proxy_listening, l.pac_serving};
}

void on_protection_health_change(App& app, const LiveHealth& h, HealthTransition transition) {
  switch (transition) {
    case HealthTransition::None: return;
    case HealthTransition::Stopped: {
      log::warn(kStatusLog, "protection stopped working",
                {log::num("proxy_listening", h.proxy_listening), log::num("pac_serving", h.pac_serving)});
      const char* body = "Protection is not working. Open Kestrelon to turn it back on.";
      if (h.enabled && !h.pac_serving) {
        body = "The PAC server stopped, so your AI apps are connecting directly and nothing is being checked.";
      } else if (h.enabled && !h.proxy_listening) {
        body = "The inspection proxy stopped, so your AI apps are not being checked.";
      }
      app.notify("Kestrelon stopped protecting you", body);
      return;
    }
    case HealthTransition::Resumed:
      log::info(kStatusLog, "protection is working again");
      app.notify("Kestrelon is protecting you again", "Your AI apps are being checked.");
      return;
  }
}

asio::awaitable<void> status_turn(App& app, const StatusMonitorHooks& hooks,
                                  std::optional<ProtectionHealth>& previous) {
  // A change the user asked for sets the tray itself; what the monitor would see
  // meanwhile is half-made and must not be reported. The supervisor's restarts do not
  // raise the count: while the proxy is down and being restarted the monitor shows it.
  if (protection_switch(app)->busy() != 0) co_return;
  Result<LiveHealth> look = co_await run_blocking(app.runtime(), [h = &hooks, a = &app] { return h->look(*a); });
  if (!look) co_return;
  ProtectionHealth health = health_from(look->enabled, look->proxy_listening, look->pac_serving);
  HealthTransition transition = classify_transition(previous, health);
  previous = health;
  app.show_health(health);
  on_protection_health_change(app, *look, transition);
}

asio::awaitable<void> status_loop(App& app, StatusMonitorHooks hooks) {
  std::optional<ProtectionHealth> previous;
  for (;;) {
    co_await hooks.wait(kInterval);
    co_await status_turn(app, hooks, previous);
  }
}

void start_status_monitor(App& app) {
  app.runtime().spawn([&app]() -> asio::awaitable<void> { return status_loop(app); }, "status_loop");
}

ProtectionStatus refresh_protection_state(App& app) {
  intercept::Listeners l = intercept::probe_listeners();
  bool enabled = protection_wanted(app);
  app.show_health(health_from(enabled, l.proxy_listening, l.pac_serving));
  ProtectionStatus status;
  status.enabled = enabled;
  status.running = l.proxy_listening;
  // Each answer resolves afresh, so a policy or config.json change shows at the next poll.
  status.configured = config::resolve_settings(config::read_managed_settings()).api_key.has_value();
  status.managed_enrolment = config::resolve_settings(config::read_managed_settings()).enrolment_token.has_value();
  Result<bool> at_login = app.shell().autostart().is_enabled();
  status.starts_at_login = at_login && *at_login;
  return status;
}

json serialize_protection_status(const ProtectionStatus& s) {
  return json{{"enabled", s.enabled},
              {"running", s.running},
              {"configured", s.configured},
              {"managed_enrolment", s.managed_enrolment},
              {"starts_at_login", s.starts_at_login}};
}

json protection_status_answer(App& app) { return serialize_protection_status(refresh_protection_state(app)); }

}  // namespace kv::shell
