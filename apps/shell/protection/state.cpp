/*
 * Builds the status snapshot that the `state` command answers and turns it into the page's JSON.
 * build_status joins several sources: the interception coverage and the protected or degraded
 * verdict coverage_verdict draws from it, the update floor, the cached entitlement's mode and
 * usage, and the activity read from the event store. to_json then flattens the snapshot into the
 * fields the page reads. prepare_status starts the slow coverage probe and the activity
 * preparation on the blocking pool ahead of the window's first poll. main_window_attended asks on
 * the main thread whether the main window is both focused and visible.
 */
#include "protection/state.h"

#include "kv/config/paths.h"
#include "kv/events/activity.h"
#include "kv/log.h"
#include "protection/supervisor.h"

namespace kv::shell {

asio::awaitable<bool> main_window_attended(App& app, const std::string& window) {
  if (window != "main") co_return false;
  co_return co_await app.on_main([&app]() -> bool {
    platform::Window* w = app.main_window();
    if (!w) return false;
    auto focused = w->is_focused();
    // A focus or visibility that cannot be read counts as not attended, the same as false.
    auto visible = w->is_visible();
    return focused && *focused && visible && *visible;
  });
}

CoverageVerdict coverage_verdict(const intercept::InterceptStatus& c) {
  // all_routed starts false for an empty surface list, so a coverage with no surfaces is never
  // protected.
  bool any_routed = false, all_routed = !c.surfaces.empty();
  for (const auto& s : c.surfaces) {
    any_routed = any_routed || s.routed;
    all_routed = all_routed && s.routed;
  }
  CoverageVerdict v;
  v.is_protected = c.ca_trusted && c.proxy_listening && c.pac_serving && all_routed;
  // Degraded means partly working: the CA is trusted and some surface is routed, but a piece is
  // missing. With the CA trusted, proxy and PAC up and one of two surfaces routed, this gives
  // protected false and degraded true. With nothing routed both are false, which reads as plainly
  // off.
  v.degraded = c.ca_trusted && any_routed && (!c.proxy_listening || !c.pac_serving || !all_routed);
  return v;
}

std::optional<std::string> degradation_reason(const intercept::InterceptStatus& coverage,
                                              const SupervisorState& supervisor) {
  // While the supervisor has given up, its text wins over any coverage warning.
  if (supervisor.kind == SupervisorState::Kind::GaveUp) return gave_up_message(supervisor);
  return intercept::coverage_warning(coverage);
}

std::optional<Usage> usage_of(const fleet::CachedEntitlement& e) {
  // A plan with more than one seat, or one missing either figure, shows no usage at all.
  if (!e.scans_used || !e.scan_allowance || e.seats != 1u) return std::nullopt;
  return Usage{*e.scans_used, *e.scan_allowance, e.as_of};
}

events::EventStore activity_store() {
  events::EventStore store{config::events_db_path()};
  store.aggregates_path = config::activity_aggregates_path();
  return store;
}

void prepare_status(App& app) {
  auto& pool = app.runtime().blocking_pool();
  // The window's first attended poll would otherwise start this probe itself (showing
  // the window dropped the cached coverage) and wait seconds for it; begun now, it runs
  // while the web view starts, and that poll waits only for what is left of it.
  asio::post(pool, [] {
    try {
      (void)intercept::interception_status(false);
    } catch (const std::exception& e) {
      log::warn("quessel_shell_lib::state", "early coverage probe failed", {log::display("error", e.what())});
    }
  });
  asio::post(pool, [] {
    try {
      events::prepare_activity(activity_store(), events::unix_now());
    } catch (const std::exception& e) {
      log::warn("quessel_shell_lib::state", "early activity read failed", {log::display("error", e.what())});
    }
  });
}

StatusSnapshot build_status(bool peek, double now, const SupervisorState& supervisor) {
  StatusSnapshot s;
  events::EventStore store = activity_store();
  s.coverage = intercept::interception_status(peek);

  // Stale when the running version is below the minimum taken from update.json and the managed
  // policy together.
  fleet::UpdateConfig update = fleet::load_update_config(config::update_json_path());
  auto policy = fleet::load_managed_policy(config::policy_json_path()).as_optional();
  s.stale = fleet::below_floor(fleet::running_version(), fleet::effective_min_version(update, policy));

  fleet::CachedEntitlement entitlement = fleet::load_cached_entitlement(config::entitlement_json_path());
  s.redact_only = entitlement.mode == "redact_only";
  s.usage = usage_of(entitlement);

  CoverageVerdict verdict = coverage_verdict(s.coverage);
  s.is_protected = verdict.is_protected;
  s.degraded = verdict.degraded;
  // Only a degraded snapshot gets a reason, so a protected or off one keeps it null.
  if (s.degraded) s.degradation_reason = degradation_reason(s.coverage, supervisor);

  events::Activity activity = events::read_activity(store, now);
  // Unreadable rows are left out and logged; the snapshot is still built from the rest.
  if (activity.skipped_rows > 0) {
    log::warn("quessel_shell_lib::state", "left out events that could not be read",
              {log::num("rows", activity.skipped_rows)});
  }
  s.counts = activity.counts;
  s.week = activity.week;
  s.trend = std::move(activity.trend);
  s.recent = std::move(activity.recent);
  s.destinations = std::move(activity.destinations);
  s.version = fleet::running_version();
  return s;
}

StatusSnapshot build_status(bool peek, const SupervisorState& supervisor) {
  return build_status(peek, events::unix_now(), supervisor);
}

json to_json(const StatusSnapshot& s) {
  auto list = [](const auto& items) {
    json a = json::array();
    for (const auto& i : items) a.push_back(events::to_json(i));
    return a;
  };
  json j = json::object();
  j["protected"] = s.is_protected;
  j["degraded"] = s.degraded;
  // Absent optionals become JSON null, so the page always finds every key.
  j["degradation_reason"] = s.degradation_reason ? json(*s.degradation_reason) : json(nullptr);
  j["coverage"] = intercept::to_json(s.coverage);
  j["enforced"] = s.enforced ? json(*s.enforced) : json(nullptr);
  j["redact_only"] = s.redact_only;
  if (s.usage) {
    j["usage"] = json{{"scans_used", s.usage->scans_used},
                      {"seat_allowance", s.usage->seat_allowance},
                      {"as_of", s.usage->as_of ? json(*s.usage->as_of) : json(nullptr)}};
  } else {
    j["usage"] = nullptr;
  }
  j["stale"] = s.stale;
  j["version"] = s.version;
  j["counts"] = events::to_json(s.counts);
  j["week"] = events::to_json(s.week);
  j["trend"] = list(s.trend);
  j["recent"] = list(s.recent);
  j["destinations"] = list(s.destinations);
  return j;
}

// With cached_only true, build_status only peeks at the cached coverage and never starts a probe.
json state_answer(App& app, bool cached_only) { return to_json(build_status(cached_only, supervisor_state(app))); }

}  // namespace kv::shell
