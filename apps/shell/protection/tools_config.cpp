// tools.json's reader alone: no agent state, so the fuzz build compiles it by itself.
#include "kv/strict_json.h"
#include "protection/tools.h"

namespace kv::shell {

Result<ToolsConfig> parse_tools_config(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return err("tools.json is not valid");
  ToolsConfig config;
  auto it = doc->find("unmonitored");
  if (it != doc->end()) {
    if (!it->is_array()) return err("tools.json is not valid");
    for (const auto& v : *it) {
      if (!v.is_string()) return err("tools.json is not valid");
      config.unmonitored.push_back(v.get<std::string>());
    }
  }
  return config;
}

}  // namespace kv::shell
