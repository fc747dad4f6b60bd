// Fleet enrolment and update commands: not part of this build yet. Each answers an
// error text that says so, never a fake success.
#include "core/commands.h"

namespace kv::shell {
namespace {
Error pending(const char* what) {
  return err(std::string(what) + " is not available yet: fleet enrolment and updates are not part of this build");
}
}  // namespace

asio::awaitable<Result<json>> connect_command(App&) { co_return pending("Connecting this device"); }
asio::awaitable<Result<json>> this_device_command(App&) { co_return pending("This device's fleet record"); }
asio::awaitable<Result<json>> device_identity_command(App&) { co_return pending("The signed-in account"); }
asio::awaitable<Result<json>> sign_out_command(App&) { co_return pending("Signing out"); }
Result<json> get_update_settings_answer() { return pending("Update settings"); }
Result<json> set_update_settings_answer(const std::string&, const std::string&) {
  return pending("Update settings");
}
asio::awaitable<Result<json>> check_now_command(App&) { co_return pending("Checking for updates"); }
asio::awaitable<Result<json>> install_update_command(App&) { co_return pending("Installing updates"); }

}  // namespace kv::shell
