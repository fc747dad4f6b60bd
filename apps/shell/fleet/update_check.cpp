/*
 * Runs one update check as a coroutine under the App's update lock. It refreshes the Engine's
 * floor and the organisation's policy into update.json and policy.json, then resolves the sources
 * again. Next it picks a mode from both files and asks the self-update client to check, download
 * and install, each step on the blocking pool. Every read-modify-write of those files takes the
 * file lock first, so a check and the settings commands never lose each other's fields. Outcomes
 * come back as an UpdateState and, where the page should know, as events sent to the main window.
 */
#include "fleet/update_check.h"

#include <chrono>
#include <fmt/format.h>
#include <mutex>

#include "core/blocking.h"
#include "fleet/fleet.h"
#include "kv/config/file_lock.h"
#include "kv/config/managed_config.h"
#include "kv/config/paths.h"
#include "kv/fleet/http.h"
#include "kv/fleet/update_files.h"
#include "kv/fleet/update_settings.h"
#include "kv/fleet/update_sources.h"
#include "kv/log.h"
#include "kv/platform/self.h"
#include "protection/protection.h"

namespace kv::shell {
namespace {

using fleet::UpdateSources;
// The log target shared by every message of the check; the update task logs under the same one.
constexpr const char* kUpdateLog = "quessel_shell_lib::updater";
// The budget given to each of the two policy fetches as their total_limit; the self-update
// client's own requests do not use it.
constexpr std::chrono::milliseconds kPolicyLimit{5000};

// Sends to the main window only. With no window the event is dropped silently, and a failed send
// is logged, not returned, so callers never branch on delivery.
void emit(App& app, const char* event, const json& payload) {
  platform::Window* w = app.main_window();
  if (!w) return;
  if (Status s = w->emit(event, payload); !s) {
    log::warn(kUpdateLog, "could not emit update event", {log::str("event", event), log::display("error", s.error())});
  }
}

// Seconds since the Unix epoch, for last_check. A clock set before the epoch gives none, so a
// negative count is never cast to a huge unsigned value.
std::optional<std::uint64_t> unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  if (secs.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(secs.count());
}

// The range is inclusive: 200 and 299 pass, while 199 and 300 do not, and neither does a redirect
// left unfollowed.
bool is_2xx(long status) { return status >= 200 && status <= 299; }

// The body of a 2xx answer read to its end; none for anything else.
std::optional<std::string> ok_body(const Result<fleet::http::Outcome>& ran) {
  if (!ran) return std::nullopt;
  // The outcome may hold something other than a Response, and only a Response carries a status and
  // a body.
  const auto* resp = std::get_if<fleet::http::Response>(&*ran);
  // When body_complete is false the body was cut short, and a truncated policy must not be parsed
  // as if it were whole.
  if (!resp || !is_2xx(resp->status) || !resp->body_complete) return std::nullopt;
  return resp->body;
}

// Step 2: the Engine's floor. Only a 2xx answer that parses replaces the stored floor,
// so an error page can never clear the organisation's minimum version. The floor
// carries no secret, but one injected on a plain http hop would force installs against
// the user's choice: a request that starts on https stays on https through redirects.
asio::awaitable<void> refresh_floor(App& app, const std::string& url, const UpdatePaths& paths) {
  fleet::http::Request req;
  req.url = url;
  // Plain-http URLs keep Any, so a local http Engine still works; a request that starts on https
  // is pinned to https for every hop.
  req.transport = fleet::http::uses_https(url) ? fleet::http::Transport::HttpsOnly : fleet::http::Transport::Any;
  req.total_limit = kPolicyLimit;
  req.max_redirects = 5;
  // The lambda takes the request by pointer: req lives in the coroutine frame, which stays alive
  // while this co_await is suspended.
  auto ran = co_await run_blocking(app.runtime(), [r = &req] { return fleet::http::perform(*r); });
  auto body = ok_body(ran);
  // A failed request and an unparseable body both end up as no policy, and either leaves the
  // cached floor as it is.
  std::optional<fleet::Policy> policy = body ? fleet::parse_policy(*body) : std::nullopt;
  if (!policy) {
    log::debug(kUpdateLog, "policy fetch failed; keeping cached floor");
    co_return;
  }
  // The lock is taken before the load, so the load, the change and the save are one step against
  // other writers of update.json.
  auto lock = config::lock_file_for_update(paths.update_json);
  fleet::UpdateConfig config = fleet::load_update_config(paths.update_json);
  // If the floor is unchanged there is no log line and no write, so a check that learns nothing
  // leaves the file untouched.
  if (config.min_version == policy->min_version) co_return;
  log::info(kUpdateLog, "min-version floor updated",
            {policy->min_version ? log::str("floor", *policy->min_version) : log::display("floor", "none")});
  // A parsed policy without a floor clears the stored floor; only a parsed 2xx answer gets this
  // far.
  config.min_version = policy->min_version;
  (void)fleet::save_update_config(config, paths.update_json);
}

// Step 3: the organisation's update policy for this device. The request carries the
// device key: it never follows a redirect and never goes over plain http off loopback.
asio::awaitable<void> refresh_managed_policy(App& app, const std::pair<std::string, std::string>& endpoint,
                                             const UpdatePaths& paths) {
  // The supervisor state is read once, under the switch's mutex, and sent by its name in a header
  // next to the device key.
  const std::shared_ptr<ProtectionSwitch> protection = protection_switch(app);
  const SupervisorState supervisor = protection->supervisor_state();
  fleet::http::Request req;
  req.url = endpoint.first;
  req.headers = {{"X-API-Key", endpoint.second},
                 {"X-KT-Agent-Version", fleet::running_version()},
                 {"X-KT-Proxy-Restarts", std::to_string(protection->proxy_restarts())},
                 {"X-KT-Supervisor-State", supervisor_state_name(supervisor)}};
  // The transport is SecretBearing because X-API-Key holds the device key. With max_redirects at
  // 0, a redirect answer is not a 2xx, so ok_body drops it.
  req.transport = fleet::http::Transport::SecretBearing;
  req.total_limit = kPolicyLimit;
  req.max_redirects = 0;
  auto ran = co_await run_blocking(app.runtime(), [r = &req] { return fleet::http::perform(*r); });
  auto body = ok_body(ran);
  std::optional<fleet::ManagedPolicy> received = body ? fleet::parse_managed_policy(*body) : std::nullopt;
  if (!received) {
    log::debug(kUpdateLog, "managed-policy fetch failed; keeping cached");
    co_return;
  }
  auto lock = config::lock_file_for_update(paths.policy_json);
  fleet::PolicyFile stored = fleet::load_managed_policy(paths.policy_json);
  // An unreadable file yields no policy, so current falls back to a default policy; unless the
  // received policy equals that default, it is written over the file.
  if (stored.kind == fleet::PolicyFile::Kind::Unreadable) {
    log::warn(kUpdateLog,
              "policy.json is present but unreadable; the org update policy was not being enforced, and this refetch "
              "replaces it");
  }
  const fleet::ManagedPolicy current = stored.as_optional().value_or(fleet::ManagedPolicy{});
  if (current == *received) co_return;
  // This is computed only for the log. A policy counts as managed when fleet is on and it forces a
  // mode, pins a channel or overrides the floor, the same test the settings view uses.
  const bool managed = received->fleet && (received->force_update_mode || received->pinned_channel ||
                                           received->min_version_override);
  log::info(kUpdateLog, "managed update policy updated", {log::num("managed", managed)});
  (void)fleet::save_managed_policy(*received, paths.policy_json);
}

// Precedence, highest first: running below the effective floor forces Automatic, even over Off and
// over a forced mode; next comes the organisation's forced mode when fleet is on; last, the user's
// mode. Example: a user on Off with a floor above the running version gets Automatic; once that
// floor is met and the organisation forces a mode, the forced mode wins.
fleet::UpdateMode decide_mode(const UpdatePaths& paths) {
  fleet::UpdateConfig config = fleet::load_update_config(paths.update_json);
  std::optional<fleet::ManagedPolicy> policy = fleet::load_managed_policy(paths.policy_json).as_optional();
  if (fleet::below_floor(fleet::running_version(), fleet::effective_min_version(config, policy))) {
    return fleet::UpdateMode::Automatic;
  }
  if (policy && policy->fleet && policy->force_update_mode) return *policy->force_update_mode;
  return config.mode;
}

// A locked read-modify-write, so that only last_check changes; a clock before the epoch stores
// none.
void record_last_check(const UpdatePaths& paths) {
  auto lock = config::lock_file_for_update(paths.update_json);
  fleet::UpdateConfig config = fleet::load_update_config(paths.update_json);
  config.last_check = unix_now();
  (void)fleet::save_update_config(config, paths.update_json);
}

}  // namespace

UpdatePaths UpdatePaths::standard() { return {config::update_json_path(), config::policy_json_path()}; }

// Waits on the FleetState's async lock. The returned token shares ownership of a pair holding both
// the state and the holding, so the state outlives every copy of the token.
asio::awaitable<AsyncLock::Holding> hold_update_lock(App& app) {
  std::shared_ptr<FleetState> state = fleet_state(app);
  AsyncLock::Holding holding = co_await state->update_lock().acquire();
  // The token keeps the state, and so the lock, alive: a task abandoned when its runtime
  // ends after the App releases it into a lock that is still there. The holding goes
  // first (the pair's second member).
  auto both = std::make_shared<std::pair<std::shared_ptr<FleetState>, AsyncLock::Holding>>(std::move(state),
                                                                                          std::move(holding));
  co_return AsyncLock::Holding(both, both.get());
}

std::string update_state_text(const UpdateState& state) {
  // The organisation and enrolment tags get the sentences users read. The other tags give a
  // debugging form, and Available, Staged and Failed add their quoted text in brackets.
  switch (state.tag) {
    case UpdateState::Tag::DisabledByOrganisation: return "Software updates are turned off by your organisation";
    case UpdateState::Tag::NotEnrolled: return "Connect this device to check for updates";
    case UpdateState::Tag::UpToDate: return "UpToDate";
    case UpdateState::Tag::Disabled: return "Disabled";
    case UpdateState::Tag::Available: return "Available(" + log::quoted(state.text) + ")";
    case UpdateState::Tag::Staged: return "Staged(" + log::quoted(state.text) + ")";
    case UpdateState::Tag::Failed: return "Failed(" + log::quoted(state.text) + ")";
  }
  // Reached only for a tag value outside the enumeration, and gives an empty text.
  return {};
}

void emit_update_event(App& app, const fleet::Release& release) {
  // Missing notes or a missing publication date are sent as JSON null rather than left out, so the
  // page always sees all four keys.
  json info = {{"version", release.version},
               {"current_version", release.current_version},
               {"notes", release.notes ? json(*release.notes) : json(nullptr)},
               {"pub_date", release.pub_date ? json(*release.pub_date) : json(nullptr)}};
  emit(app, "update-available", info);
}

void emit_update_staged(App& app, const std::string& version) { emit(app, "update-staged", json{{"version", version}}); }

void emit_update_none(App& app) { emit(app, "update-none", json(nullptr)); }

Result<fleet::Updater> build_updater(const std::vector<std::string>& endpoints, const std::string& cohort_id) {
  // An empty list is an error, not a client with nothing to ask.
  if (endpoints.empty()) return err("no update source is configured");
  // Every endpoint is checked before any option is set, and the first bad one ends the build with
  // its error.
  for (const auto& endpoint : endpoints) {
    if (auto problem = fleet::http::url_error(endpoint)) {
      // Shown without what looks like user information: the text reaches the log.
      return err(fmt::format("update URL {} is not a URL: {}", log::quoted(config::without_user_info(endpoint)),
                             *problem));
    }
  }
  fleet::UpdaterOptions options;
  options.public_key = fleet::update_public_key();
  options.current_version = fleet::running_version();
  options.arch = fleet::build_arch();
  options.endpoints = endpoints;
  options.headers = {{"X-KT-Cohort", cohort_id}};
  // The download's folder is made in the data directory, which must be private.
  (void)config::ensure_data_dir();
  options.work_dir = config::data_dir();
  // The installer's target is the folder of the executable path as recorded.
  options.install_dir = platform::current_executable().parent_path();
  return fleet::Updater::build(std::move(options));
}

asio::awaitable<UpdateState> update_check_body(App& app, const config::EffectiveSettings& settings,
                                               const UpdatePaths& paths, bool interactive) {
  // One update at a time: two automatic checks must never run two installers over one
  // installation.
  auto holding = co_await hold_update_lock(app);
  // Fetched once and used for both resolves.
  const std::string manifest_url = fleet::latest_manifest_url();

  // The first resolve only decides whether the floor and the managed policy are fetched.
  UpdateSources sources = fleet::resolve_update_sources(paths.update_json, paths.policy_json, settings, manifest_url);
  // The floor comes first, then the managed policy. Each refresh leaves its file unchanged on
  // failure, so a network error never stops the check here.
  if (sources.policy_url) co_await refresh_floor(app, *sources.policy_url, paths);
  if (sources.managed_policy) co_await refresh_managed_policy(app, *sources.managed_policy, paths);

  // Again, so that a channel the organisation has just pinned counts in this check.
  sources = fleet::resolve_update_sources(paths.update_json, paths.policy_json, settings, manifest_url);
  // Enrolment and an organisation switch-off are decided after the refresh, so a policy that has
  // just turned updates off counts in this same check.
  if (sources.kind == UpdateSources::Kind::NotEnrolled) co_return UpdateState{UpdateState::Tag::NotEnrolled, {}};
  if (sources.kind == UpdateSources::Kind::Disabled) {
    co_return UpdateState{UpdateState::Tag::DisabledByOrganisation, {}};
  }

  const fleet::UpdateMode mode = decide_mode(paths);
  // Only non-interactive checks stop at Off. A user's Check now still looks, and because Off is
  // not Automatic, any release it finds is announced, never installed.
  if (mode == fleet::UpdateMode::Off && !interactive) co_return UpdateState{UpdateState::Tag::Disabled, {}};

  const std::string cohort = fleet::load_cohort_id(paths.update_json);
  auto updater = build_updater(sources.endpoints, cohort);
  if (!updater) {
    log::debug(kUpdateLog, "updater not available", {log::display("error", updater.error())});
    co_return UpdateState{UpdateState::Tag::Failed, updater.error()};
  }

  // The updater stays in this frame until co_return, so each blocking call can capture a pointer
  // to it.
  const fleet::Updater* client = &*updater;
  auto found = co_await run_blocking(app.runtime(), [client] { return client->check(); });
  if (!found) {
    log::debug(kUpdateLog, "update check failed", {log::display("error", found.error())});
    co_return UpdateState{UpdateState::Tag::Failed, found.error()};
  }
  // The time is stamped only after a check that answered, whether or not it found a release; a
  // failed check keeps the previous time.
  record_last_check(paths);
  // *found is empty when the server offers nothing newer.
  if (!*found) {
    log::debug(kUpdateLog, "no update available");
    if (interactive) emit_update_none(app);
    co_return UpdateState{UpdateState::Tag::UpToDate, {}};
  }
  const fleet::Release& release = **found;
  // Already in place: fetching and installing it again would only repeat the work.
  if (fleet_state(app)->installed_release() == release.version) {
    emit_update_staged(app, release.version);
    co_return UpdateState{UpdateState::Tag::Staged, release.version};
  }
  // Every mode but Automatic, including Off for an interactive check, stops at telling the page.
  if (mode != fleet::UpdateMode::Automatic) {
    emit_update_event(app, release);
    co_return UpdateState{UpdateState::Tag::Available, release.version};
  }

  const fleet::Release* offered = &release;
  auto downloaded = co_await run_blocking(app.runtime(), [client, offered] { return client->download(*offered); });
  if (!downloaded) {
    log::warn(kUpdateLog, "update download failed", {log::display("error", downloaded.error())});
    co_return UpdateState{UpdateState::Tag::Failed, downloaded.error()};
  }
  const fleet::DownloadedRelease* ready = &*downloaded;
  Status installed = co_await run_blocking(app.runtime(), [client, ready] { return client->install(*ready); });
  // A failed install falls back to Available, so the user can still install from the page; a
  // failed download reports Failed instead.
  if (!installed) {
    log::warn(kUpdateLog, "install failed; falling back to notify", {log::display("error", installed.error())});
    emit_update_event(app, release);
    co_return UpdateState{UpdateState::Tag::Available, release.version};
  }
  // Recorded so that a later check reports Staged at once and install_update goes straight to the
  // restart.
  fleet_state(app)->note_installed_release(release.version);
  log::info(kUpdateLog, "update staged - relaunch to apply", {log::str("version", release.version)});
  emit_update_staged(app, release.version);
  co_return UpdateState{UpdateState::Tag::Staged, release.version};
}

// Settings and paths are resolved on every call, so a managed change takes effect at the next
// check.
asio::awaitable<UpdateState> run_update_check(App& app, bool interactive) {
  const config::EffectiveSettings settings = config::resolve_settings(config::read_managed_settings());
  const UpdatePaths paths = UpdatePaths::standard();
  co_return co_await update_check_body(app, settings, paths, interactive);
}

// Spawned and never awaited. The closure holds app by reference, and the check queues behind any
// check that already holds the update lock.
void check_after_connect(App& app) {
  app.runtime().spawn([&app]() -> asio::awaitable<void> { (void)co_await run_update_check(app, false); },
                      "update check after connect");
}

}  // namespace kv::shell
