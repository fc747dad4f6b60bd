/*
 * Reads, edits and writes tools.json, the list of tool labels excluded from monitoring, and builds
 * the list_tools answer. That answer joins the catalogue labels, the exclusion list and all-time
 * destination counts. Every read-modify-write holds the file's lock, so concurrent edits from
 * threads or processes are not lost. A missing file is a first run: every label is written as
 * unmonitored. An unreadable or invalid file reads as an empty list and stays untouched until the
 * next change overwrites it.
 */
#include "protection/tools.h"

#include <fstream>
#include <sstream>

#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/config/file_lock.h"
#include "kv/config/paths.h"
#include "kv/detect/vendors.h"
#include "protection/state.h"
#include "kv/events/activity.h"
#include "kv/events/event_store.h"
#include "kv/log.h"
#include "kv/strict_json.h"

namespace kv::shell {

json to_json(const Tool& t) {
  json j = json::object();
  j["name"] = t.name;
  j["monitored"] = t.monitored;
  j["events"] = t.events;
  j["org_locked"] = t.org_locked;
  return j;
}

Result<std::optional<ToolsConfig>> load_tools_config(const std::filesystem::path& path) {
  auto text = config::read_data_file(path);
  if (!text) return err("could not read " + path.string() + ": " + text.error());
  // A missing file is nullopt, kept apart from an invalid file, which is an error; callers treat
  // the two cases differently.
  if (!*text) return std::optional<ToolsConfig>();
  Result<ToolsConfig> config = parse_tools_config(**text);
  if (!config) return err(config.error());
  return std::optional<ToolsConfig>(std::move(*config));
}

std::string serialize_tools_config(const ToolsConfig& config) {
  json j = json::object();
  j["unmonitored"] = config.unmonitored;
  // The dump uses an indent of 2 and no ASCII escaping. Invalid UTF-8 in a name is replaced
  // instead of making dump throw.
  return j.dump(2, ' ', false, json::error_handler_t::replace);
}

Status save_tools_config(const std::filesystem::path& path, const ToolsConfig& config) {
  config::ensure_data_dir();  // the data directory gets its private mode when it is created here
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return err("could not create " + path.parent_path().string() + ": " + ec.message());
  return config::atomic_write(path, serialize_tools_config(config));
}

void set_monitored(ToolsConfig& config, const std::string& name, bool monitored) {
  auto& list = config.unmonitored;
  if (monitored) {
    // Removes every copy, so duplicates in a hand-edited file also disappear.
    std::erase(list, name);
  } else if (std::find(list.begin(), list.end(), name) == list.end()) {
    list.push_back(name);
  }
}

std::vector<std::string> load_unmonitored_tools(const std::vector<std::string>& labels) {
  // Also a read-modify-write: the first run's file must not replace a change saved meanwhile.
  auto path = config::tools_json_path();
  // The lock lives in lock until return, covering both the read and the first-run write.
  auto lock = config::lock_file_for_update(path);
  auto loaded = load_tools_config(path);
  if (!loaded) return {};  // unreadable: every tool monitored, the file left alone
  // An existing list is returned as stored, including any names outside the catalogue.
  if (*loaded) return (*loaded)->unmonitored;
  ToolsConfig first;
  for (const auto& label : labels) {
    if (std::find(first.unmonitored.begin(), first.unmonitored.end(), label) == first.unmonitored.end()) {
      first.unmonitored.push_back(label);
    }
  }
  (void)save_tools_config(path, first);
  return first.unmonitored;
}

std::vector<std::string> unmonitored_tools() { return load_unmonitored_tools(detect::vendor_labels()); }

json list_tools_answer() {
  auto labels = detect::vendor_labels();
  auto excluded = load_unmonitored_tools(labels);
  std::size_t skipped = 0;
  // The all-time grouped query takes seconds on a large events.db, and the AI Tools screen
  // asks after every switch: the activity cache keeps these totals.
  auto destinations = events::read_all_time_destinations(activity_store(), 200, events::unix_now(), &skipped);
  if (skipped > 0) {
    log::warn("quessel_shell_lib::tools", "left out destinations that could not be read",
              {log::num("rows", skipped)});
  }
  json out = json::array();
  for (const auto& label : labels) {
    Tool t;
    t.name = label;
    // Membership is an exact, case-sensitive string match.
    t.monitored = std::find(excluded.begin(), excluded.end(), label) == excluded.end();
    for (const auto& d : destinations) {
      // Sums every host row of the label. For example, 1 on chatgpt.com plus 2 on chat.openai.com
      // gives 3.
      if (d.app == label && d.events >= 1) t.events += static_cast<std::uint64_t>(d.events);
    }
    out.push_back(to_json(t));
  }
  return out;
}

Status set_tool_monitored(const std::string& name, bool monitored) {
  // The lock is held across the read, the edit and the save, so a concurrent change cannot be
  // overwritten.
  auto lock = config::lock_file_for_update(config::tools_json_path());
  // An unreadable file yields an empty list here, so the save replaces it with just this change.
  ToolsConfig config{unmonitored_tools()};
  set_monitored(config, name, monitored);
  return save_tools_config(config::tools_json_path(), config);
}

}  // namespace kv::shell
