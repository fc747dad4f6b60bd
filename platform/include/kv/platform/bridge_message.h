// The page's side of the command channel sends one JSON text per call:
// {"cmd": NAME, "args": OBJECT}. Pure parsing, used by the GTK shell's message handler.
#pragma once

#include <string>
#include <string_view>

#include "kv/platform/shell.h"
#include "kv/result.h"

namespace kv::platform {

struct BridgeCall {
  std::string name;
  json args;  // always an object
};

Result<BridgeCall> parse_bridge_message(std::string_view text);

}  // namespace kv::platform
