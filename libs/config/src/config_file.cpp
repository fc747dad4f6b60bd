/*
 * Reads, writes and checks the three optional strings of the user's config file, stored as a small
 * JSON object. Loading goes through read_data_file and strict JSON parsing. Saving first creates
 * the parent folders privately, then writes the serialized text atomically with mode 0600.
 */
#include "kv/config/config_file.h"


#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/config/paths.h"
#include "kv/strict_json.h"

namespace kv::config {

// Only members that are set are written, in a fixed order and indented by two spaces. With nothing
// set the output is "{}"; with only api_key set it is one member between braces on their own
// lines.
std::string serialize_config(const Config& c) {
  std::string out = "{";
  bool first = true;
  auto member = [&](const char* name, const std::optional<std::string>& v) {
    if (!v) return;
    out += first ? "\n" : ",\n";
    first = false;
    out += "  ";
    out += ordered_json(name).dump();
    out += ": ";
    out += ordered_json(*v).dump();
  };
  member("base_url", c.base_url);
  member("api_key", c.api_key);
  member("dashboard_url", c.dashboard_url);
  out += first ? "}" : "\n}";
  return out;
}

Config load_config(const std::filesystem::path& path) {
  auto text = read_data_file(path);
  // A read error and a missing file both give an empty Config, as does any parse failure below.
  if (!text || !*text) return {};
  return parse_config(**text);
}

Config parse_config(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc || !doc->is_object()) return {};
  Config c;
  auto take = [&](const char* name, std::optional<std::string>& slot) -> bool {
    auto it = doc->find(name);
    // A missing or null member leaves its slot unset. A value of any other non-string type rejects
    // the whole document.
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    slot = it->get<std::string>();
    return true;
  };
  if (!take("base_url", c.base_url) || !take("api_key", c.api_key) || !take("dashboard_url", c.dashboard_url)) {
    return {};
  }
  return c;
}

Status save_config(const Config& config, const std::filesystem::path& path) {
  Status dir = create_private_dirs(path.parent_path());
  if (!dir) return dir;
  return atomic_write(path, serialize_config(config), 0600);
}

}  // namespace kv::config
