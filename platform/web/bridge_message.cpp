/*
 * Turns the page's command text into a BridgeCall. The text must be strict JSON: an object with a
 * string cmd, and args either missing or null (read as an empty object) or an object. to_page_text
 * writes values back for the page.
 */
#include "kv/platform/bridge_message.h"

#include "kv/strict_json.h"

namespace kv::platform {

Result<BridgeCall> parse_bridge_message(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return err("invalid command message");
  auto cmd = doc->find("cmd");
  if (cmd == doc->end() || !cmd->is_string()) return err("invalid command message");
  BridgeCall call;
  call.name = cmd->get<std::string>();
  auto args = doc->find("args");
  if (args == doc->end() || args->is_null()) {
    call.args = json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    return err("invalid args for command " + call.name + ": expected an object");
  }
  return call;
}

std::string to_page_text(const json& value) {
  // The output is compact, and invalid UTF-8 is replaced instead of throwing.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace kv::platform
