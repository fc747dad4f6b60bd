// One update check and its outcome. The update task, the check after a connect and the
// tray's "Check for updates" all run `run_update_check`; `check_now` runs the same body.
// A check refreshes the Engine's floor and the organisation's update policy, decides the
// mode, then asks the self-update client (kv/fleet/update_client.h) for a release and
// installs or announces it. Checks and install_update hold the App's update lock for
// their whole run, so two of them never download or install at once.
//
// update_check_body's floor request follows redirects only on https, when it starts on
// https; build_updater makes the self-update client; the update events tell the page.
#pragma once

#include <asio.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/async_lock.h"
#include "kv/config/settings.h"
#include "kv/fleet/update_client.h"
#include "kv/result.h"

namespace kv::shell {

struct UpdateState {
  enum class Tag { UpToDate, Available, Staged, Disabled, DisabledByOrganisation, NotEnrolled, Failed };
  Tag tag = Tag::UpToDate;
  // The new version for Available and Staged, the error text for Failed; empty otherwise.
  std::string text;
};

// Reads the managed configuration and the effective settings afresh and runs one check.
asio::awaitable<UpdateState> run_update_check(App& app, bool interactive);

// The user-facing text of an outcome (the debugging form for the tags users never see).
std::string update_state_text(const UpdateState& state);

// After a successful connect: one non-interactive check in the background, outcome
// dropped. Returns at once.
void check_after_connect(App& app);

struct UpdatePaths {
  std::filesystem::path update_json;
  std::filesystem::path policy_json;
  // update.json and policy.json in the data directory.
  static UpdatePaths standard();
};

// The check itself, with the settings already resolved. Takes the update lock.
asio::awaitable<UpdateState> update_check_body(App& app, const config::EffectiveSettings& settings,
                                               const UpdatePaths& paths, bool interactive);

// The self-update client for these endpoints, sending `cohort_id` in X-KT-Cohort; the
// installer's target is the folder of the executable recorded at start-up.
Result<fleet::Updater> build_updater(const std::vector<std::string>& endpoints, const std::string& cohort_id);

// The update events, to every window; a failure to send is logged, never returned.
void emit_update_event(App& app, const fleet::Release& release);
void emit_update_staged(App& app, const std::string& version);
void emit_update_none(App& app);

// Waits for and takes the App's update lock (FleetState), held by every check and by
// install_update for their whole run; released when the token goes, also after the App.
asio::awaitable<AsyncLock::Holding> hold_update_lock(App& app);

}  // namespace kv::shell
