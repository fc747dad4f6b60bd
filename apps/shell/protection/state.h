// The status snapshot: everything the window's overview, activity list and banners show,
// answered by the `state` command (polled every 3 s while the window is visible). Joins
// the interception coverage and its verdict, the supervisor's give-up text, the activity
// of events.db, the update floor and the plan usage. Building it never fails: a source
// that cannot be read gives its default. Runs on the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kv/events/event_store.h"
#include "kv/fleet/update_files.h"
#include "kv/intercept/intercept.h"
#include "core/app.h"
#include "core/json.h"
#include "protection/supervisor.h"
#include <asio.hpp>

namespace kv::shell {

struct Usage {
  std::uint64_t scans_used = 0;
  std::uint64_t seat_allowance = 0;
  std::optional<std::string> as_of;
  bool operator==(const Usage&) const = default;
};

struct StatusSnapshot {
  bool is_protected = false;
  bool degraded = false;
  std::optional<std::string> degradation_reason;
  intercept::InterceptStatus coverage;
  std::optional<bool> enforced;  // never set
  bool redact_only = false;
  std::optional<Usage> usage;
  bool stale = false;
  std::string version;
  events::DecisionTotals counts;
  events::DecisionTotals week;
  std::vector<events::TrendPoint> trend;
  std::vector<events::EventRecord> recent;
  std::vector<events::DestinationRow> destinations;
};

nlohmann::ordered_json to_json(const StatusSnapshot& s);

struct CoverageVerdict {
  bool is_protected = false;
  bool degraded = false;
};
CoverageVerdict coverage_verdict(const intercept::InterceptStatus& coverage);

// Why a degraded snapshot is degraded: the supervisor's give-up text while it has given
// up, else the coverage warning (which may be absent).
std::optional<std::string> degradation_reason(const intercept::InterceptStatus& coverage,
                                              const SupervisorState& supervisor);

// Present only for a single-seat plan that states both scan figures.
std::optional<Usage> usage_of(const fleet::CachedEntitlement& entitlement);

// events.db with the activity summary the agent keeps beside it in the data directory.
events::EventStore activity_store();

// Called as the main window is about to show: on the blocking pool, brings the activity
// cache up to date and probes the interception coverage, so the page's first `state`
// finds both ready instead of starting them. Returns at once.
void prepare_status(App& app);

// `peek`: use the cached coverage only (never start a probe). `now`: Unix seconds.
// `supervisor`: the App's supervisor state, for the degradation reason.
StatusSnapshot build_status(bool peek, double now, const SupervisorState& supervisor = {});
StatusSnapshot build_status(bool peek, const SupervisorState& supervisor = {});

// The body of the command `state`: the status snapshot (blocking).
json state_answer(App& app, bool cached_only);
// Whether the caller is the window "main" and it is focused and visible.
asio::awaitable<bool> main_window_attended(App& app, const std::string& window);

}  // namespace kv::shell
