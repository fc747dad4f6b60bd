// Update commands: not part of this build yet. Each answers an error text that says
// so, never a fake success.
#include "core/commands.h"
#include "fleet/update_check.h"

namespace kv::shell {
namespace {
Error pending(const char* what) {
  return err(std::string(what) + " is not available yet: software updates are not part of this build");
}
}  // namespace

Result<json> get_update_settings_answer() { return pending("Update settings"); }
Result<json> set_update_settings_answer(const std::string&, const std::string&) {
  return pending("Update settings");
}
asio::awaitable<Result<json>> check_now_command(App&) { co_return pending("Checking for updates"); }
asio::awaitable<Result<json>> install_update_command(App&) { co_return pending("Installing updates"); }

asio::awaitable<UpdateState> run_update_check(App&, bool) {
  co_return UpdateState{UpdateState::Tag::Failed, pending("Checking for updates").text};
}

std::string update_state_text(const UpdateState& state) {
  switch (state.tag) {
    case UpdateState::Tag::DisabledByOrganisation: return "Software updates are turned off by your organisation";
    case UpdateState::Tag::NotEnrolled: return "Connect this device to check for updates";
    case UpdateState::Tag::UpToDate: return "UpToDate";
    case UpdateState::Tag::Disabled: return "Disabled";
    case UpdateState::Tag::Available: return "Available(\"" + state.text + "\")";
    case UpdateState::Tag::Staged: return "Staged(\"" + state.text + "\")";
    case UpdateState::Tag::Failed: return "Failed(\"" + state.text + "\")";
  }
  return {};
}

void check_after_connect(App&) {}

}  // namespace kv::shell
