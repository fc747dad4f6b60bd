// One update check and its outcome. The update task, the check after a connect and the
// tray's "Check for updates" all run `run_update_check`; `check_now` runs the same body.
#pragma once

#include <asio.hpp>
#include <string>

#include "core/app.h"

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

}  // namespace kv::shell
