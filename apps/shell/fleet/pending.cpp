// Fleet enrolment commands: not part of this build yet. Each answers an
// error text that says so, never a fake success.
#include "core/commands.h"

namespace kv::shell {
namespace {
Error pending(const char* what) {
  return err(std::string(what) + " is not available yet: fleet enrolment is not part of this build");
}
}  // namespace

asio::awaitable<Result<json>> connect_command(App&) { co_return pending("Connecting this device"); }
asio::awaitable<Result<json>> this_device_command(App&) { co_return pending("This device's fleet record"); }
asio::awaitable<Result<json>> device_identity_command(App&) { co_return pending("The signed-in account"); }
asio::awaitable<Result<json>> sign_out_command(App&) { co_return pending("Signing out"); }
}  // namespace kv::shell
