// protection.json's flag and its reader: {"enabled":true} or {"enabled":false}. Pure;
// the protection switch reads the file (protection.h), the fuzz build this alone.
#pragma once

#include <string_view>

#include "kv/result.h"

namespace kv::shell {

enum class ProtectionFlag { Enabled, Disabled, Absent };

// The flag in protection.json's text (a byte-order mark is skipped); an error text that
// says what is wrong otherwise.
Result<ProtectionFlag> parse_protection_flag(std::string_view text);

}  // namespace kv::shell
