// The monitored-tools list: tools.json keeps the labels of the AI tools the user has
// excluded from monitoring; list_tools joins them with the catalogue and the recorded
// destinations, set_tool_monitored changes one entry. Both commands run on the blocking
// pool; their changes of tools.json hold its lock (file_lock.h), so no change is lost
// to another, in this process or in another.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/result.h"
#include "core/json.h"

namespace kv::shell {

struct ToolsConfig {
  std::vector<std::string> unmonitored;
  bool operator==(const ToolsConfig&) const = default;
};

struct Tool {
  std::string name;
  bool monitored = true;
  std::uint64_t events = 0;
  bool org_locked = false;
};
nlohmann::ordered_json to_json(const Tool& tool);

// tools.json's text (tools_config.cpp, pure); an error when it is not a valid ToolsConfig.
Result<ToolsConfig> parse_tools_config(std::string_view text);
// nullopt: the file does not exist; an error: unreadable or not a valid ToolsConfig.
Result<std::optional<ToolsConfig>> load_tools_config(const std::filesystem::path& path);
// Creates the folder, then writes with the atomic write.
Status save_tools_config(const std::filesystem::path& path, const ToolsConfig& config);
std::string serialize_tools_config(const ToolsConfig& config);

void set_monitored(ToolsConfig& config, const std::string& name, bool monitored);

// The exclusion list; on first run writes every label (each once) as unmonitored.
std::vector<std::string> load_unmonitored_tools(const std::vector<std::string>& labels);
std::vector<std::string> unmonitored_tools();

// The bodies of `list_tools` and `set_tool_monitored` (blocking).
json list_tools_answer();
Status set_tool_monitored(const std::string& name, bool monitored);

}  // namespace kv::shell
