// The page's side of the command channel sends one JSON text per call:
// {"cmd": NAME, "args": OBJECT}. Pure parsing, used by the window program's message handler.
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

// The JSON text of an answer or an event for the page (and for quessel-invoke's output).
// Never throws: a string that is not valid UTF-8 (a file name, a log line) has its bad
// bytes replaced by U+FFFD, so no command's text can end the agent.
std::string to_page_text(const json& value);

}  // namespace kv::platform
