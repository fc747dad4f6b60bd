// protection.json's reader alone: no agent state, so the fuzz build compiles it by itself.
#include "protection/protection_flag.h"

#include <nlohmann/json.hpp>

#include "kv/strict_json.h"

namespace kv::shell {

Result<ProtectionFlag> parse_protection_flag(std::string_view text) {
  // A UTF-8 byte-order mark is dropped first, so a file saved with one still parses.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  auto value = parse_strict_json(text);
  if (!value) {
    // The strict parser gives no reason, so the text is parsed leniently as well. If that also
    // fails, its message points at the syntax error; if it succeeds, only a strict rule was
    // broken.
    try {
      auto lenient = nlohmann::json::parse(text);
      (void)lenient;
    } catch (const nlohmann::json::exception& e) {
      return err(e.what());
    }
    return err("invalid JSON: a member is given twice, the text is not UTF-8 or it nests too deep");
  }
  // A top level that is not an object, or an `enabled` that is not a boolean, falls through to the
  // field error.
  if (value->is_object()) {
    auto it = value->find("enabled");
    if (it != value->end() && it->is_boolean()) return it->get<bool>() ? ProtectionFlag::Enabled : ProtectionFlag::Disabled;
  }
  return err("no boolean `enabled` field");
}

}  // namespace kv::shell
