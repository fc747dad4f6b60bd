/*
 * Defines PROTECTION_BUSY, the shared atomic count of protection changes in progress, starting at
 * zero.
 */
#include "protection.h"

#include "commands.h"

namespace kv::shell {

std::atomic<std::uint64_t> PROTECTION_BUSY{0};

Result<ProtectionFlag> read_protection_flag() { return ProtectionFlag::Absent; }

asio::awaitable<Status> apply_protection(App&, bool) { co_return err("the protection switch is not built yet"); }

}  // namespace kv::shell
