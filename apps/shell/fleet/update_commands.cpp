// The update commands the page calls: check_now and install_update (inside the
// command's task), get_update_settings and set_update_settings (on the blocking pool).
#include <fmt/format.h>

#include "core/blocking.h"
#include "fleet/fleet.h"
#include "fleet/update_check.h"
#include "core/relaunch.h"
#include "kv/config/file_lock.h"
#include "kv/config/managed_config.h"
#include "kv/config/paths.h"
#include "kv/fleet/update_files.h"
#include "kv/fleet/update_settings.h"
#include "kv/fleet/update_sources.h"

namespace kv::shell {
namespace {

// The same sentences update_state_text gives for NotEnrolled and DisabledByOrganisation, so both
// commands word these outcomes alike.
constexpr const char* kNotEnrolledText = "Connect this device to check for updates";
constexpr const char* kDisabledText = "Software updates are turned off by your organisation";

// Restarts into the installed version on the event-loop thread; answers only when the
// restart could not happen.
asio::awaitable<Result<json>> restart_into_update(App& app) {
  // relaunch runs on the event-loop thread. When it works the process ends, so only a failure
  // reaches the next line.
  Status restarted = co_await app.on_main([&app] { return relaunch(app); });
  co_return err("the update is installed, but " + restarted.error());
}

}  // namespace

// The check is interactive, so Off does not stop it, and an empty answer emits update-none. Every
// outcome that is not an error answers null, and the page learns the rest from events.
asio::awaitable<Result<json>> check_now_command(App& app) {
  const config::EffectiveSettings settings = config::resolve_settings(config::read_managed_settings());
  const UpdatePaths paths = UpdatePaths::standard();
  UpdateState state = co_await update_check_body(app, settings, paths, true);
  switch (state.tag) {
    case UpdateState::Tag::DisabledByOrganisation:
    case UpdateState::Tag::NotEnrolled: co_return err(update_state_text(state));
    // A failed check is an error, not a null: the page would say "Checked just now".
    case UpdateState::Tag::Failed: co_return err(state.text);
    // UpToDate, Available, Staged and Disabled land here; Disabled comes only from non-interactive
    // checks, so it does not occur here.
    default: co_return json(nullptr);
  }
}

// Unlike a check, it does not refresh the floor or the managed policy, and it ignores the mode: an
// explicit install goes ahead even when the mode is Off.
asio::awaitable<Result<json>> install_update_command(App& app) {
  const config::EffectiveSettings settings = config::resolve_settings(config::read_managed_settings());
  const UpdatePaths paths = UpdatePaths::standard();
  const fleet::UpdateSources sources = fleet::resolve_update_sources(paths.update_json, paths.policy_json, settings,
                                                                     fleet::latest_manifest_url());
  if (sources.kind == fleet::UpdateSources::Kind::NotEnrolled) co_return err(kNotEnrolledText);
  if (sources.kind == fleet::UpdateSources::Kind::Disabled) co_return err(kDisabledText);

  // The sources are resolved before the lock; the lock then keeps an automatic check from
  // installing at the same time.
  auto holding = co_await hold_update_lock(app);
  // Installed by this process already: only the restart is missing.
  if (fleet_state(app)->installed_release()) co_return co_await restart_into_update(app);

  const std::string cohort = fleet::load_cohort_id(paths.update_json);
  auto updater = build_updater(sources.endpoints, cohort);
  if (!updater) co_return err(updater.error());
  const fleet::Updater* client = &*updater;
  auto found = co_await run_blocking(app.runtime(), [client] { return client->check(); });
  if (!found) co_return err(found.error());
  // A check that finds nothing is an error for this command, because the page asked for an
  // install.
  if (!*found) co_return err("No update available");
  const fleet::Release* offered = &**found;
  {
    auto downloaded = co_await run_blocking(app.runtime(), [client, offered] { return client->download(*offered); });
    if (!downloaded) co_return err(downloaded.error());
    const fleet::DownloadedRelease* ready = &*downloaded;
    Status installed = co_await run_blocking(app.runtime(), [client, ready] { return client->install(*ready); });
    if (!installed) co_return err(installed.error());
    // The download's folder goes here: the restart ends the process without unwinding.
  }
  // Noted before the restart, so after a failed restart the next install_update only retries the
  // restart.
  fleet_state(app)->note_installed_release(offered->version);
  co_return co_await restart_into_update(app);
}

// Reads under the update.json lock. The organisation's forced mode and pinned channel replace the
// user's values in the view and set the matching lock flags. Example: with fleet on and a channel
// pinned that differs from the user's, channel shows the pinned one and channel_locked is true,
// while mode stays the user's.
Result<json> get_update_settings_answer() {
  const UpdatePaths paths = UpdatePaths::standard();
  auto lock = config::lock_file_for_update(paths.update_json);
  fleet::UpdateConfig config = fleet::load_update_config(paths.update_json);
  (void)fleet::ensure_cohort_id(config);
  const auto policy = fleet::load_managed_policy(paths.policy_json).as_optional();
  const bool fleet_on = policy && policy->fleet;
  const bool mode_locked = fleet_on && policy->force_update_mode.has_value();
  const bool channel_locked = fleet_on && policy->pinned_channel.has_value();
  const bool managed = fleet_on && (policy->force_update_mode || policy->pinned_channel || policy->min_version_override);
  json view;
  view["mode"] = fleet::to_string(mode_locked ? *policy->force_update_mode : config.mode);
  view["channel"] = channel_locked ? *policy->pinned_channel : config.channel;
  view["current_version"] = fleet::running_version();
  view["last_check"] = config.last_check ? json(*config.last_check) : json(nullptr);
  view["managed"] = managed;
  view["mode_locked"] = mode_locked;
  view["channel_locked"] = channel_locked;
  return view;
}

// The mode is parsed before the file is locked, so an unknown mode changes nothing; the channel is
// stored as given. policy.json is not touched, so the view may still show the forced values.
Result<json> set_update_settings_answer(const std::string& mode, const std::string& channel) {
  auto parsed = fleet::parse_update_mode(mode);
  if (!parsed) return err(fmt::format("unknown update mode `{}`", mode));
  const std::filesystem::path path = config::update_json_path();
  auto lock = config::lock_file_for_update(path);
  fleet::UpdateConfig config = fleet::load_update_config(path);
  config.mode = *parsed;
  config.channel = channel;
  if (Status s = fleet::save_update_config(config, path); !s) return err(s.error());
  return json(nullptr);
}

}  // namespace kv::shell
