#include "commands.h"

namespace kv::shell {

asio::awaitable<Status> apply_protection(App&, bool) { co_return err("the protection switch is not built yet"); }

}  // namespace kv::shell
