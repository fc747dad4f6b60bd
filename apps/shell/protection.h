// The protection switch: turns interception on and off through the sidecar's command
// line, remembers the choice in protection.json and registers launch at login.
#pragma once

#include <atomic>
#include <cstdint>

#include "app.h"
#include "kv/result.h"

namespace kv::shell {

enum class ProtectionFlag { Enabled, Disabled, Absent };

// protection.json as read; an error text for an unreadable or invalid file.
Result<ProtectionFlag> read_protection_flag();

// Protection changes in progress (set_protection, the tray toggle, the launch re-arm).
// While non-zero the status monitor and the supervisor skip their turn.
extern std::atomic<std::uint64_t> PROTECTION_BUSY;

}  // namespace kv::shell
