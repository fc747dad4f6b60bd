/*
 * Opens links outside the program. Web links first go to the commands in the BROWSER variable,
 * tried in order until one starts. Only when that variable is unset or empty do they go to the
 * desktop's default handler through GIO. Other links go straight to GIO.
 */
#include "kv/platform/browser.h"

#include <cstdlib>
#include <gio/gio.h>

#include "kv/config/text.h"
#include "kv/process.h"

namespace kv::platform {

bool is_web_link(std::string_view url) {
  std::string lower = config::ascii_lower(url.substr(0, 8));
  if (lower.starts_with("https://")) return url.size() > 8;
  if (lower.starts_with("http://")) return url.size() > 7;
  return false;
}

std::vector<std::vector<std::string>> browser_commands(std::string_view variable, std::string_view url) {
  std::vector<std::vector<std::string>> out;
  while (true) {
    std::size_t colon = variable.find(':');
    std::string_view entry = variable.substr(0, colon);
    std::vector<std::string> argv;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (i < entry.size()) {
      while (i < entry.size() && space(entry[i])) ++i;
      std::size_t start = i;
      while (i < entry.size() && !space(entry[i])) ++i;
      if (i > start) argv.emplace_back(entry.substr(start, i - start));
    }
    if (!argv.empty()) {
      bool placed = false;
      for (std::string& arg : argv) {
        // The search resumes after the inserted url, so a "%s" inside the url is not replaced
        // again.
        for (std::size_t at = arg.find("%s"); at != std::string::npos; at = arg.find("%s", at + url.size())) {
          arg.replace(at, 2, url);
          placed = true;
        }
      }
      if (!placed) argv.emplace_back(url);
      out.push_back(std::move(argv));
    }
    if (colon == std::string_view::npos) break;
    variable.remove_prefix(colon + 1);
  }
  return out;
}

// None means BROWSER is unset or empty, and the caller falls back to GIO. A variable that names no
// usable command returns the last failure instead.
std::optional<Status> open_with_browser_variable(std::string_view url) {
  const char* variable = std::getenv("BROWSER");
  if (!variable || !*variable) return std::nullopt;
  std::string last = "BROWSER names no command";
  for (const auto& argv : browser_commands(variable, url)) {
    auto program = process::find_program(argv[0]);
    if (!program) {
      last = "none of the commands in BROWSER could be started (" + argv[0] + ": not found)";
      continue;
    }
    Status started = process::spawn_detached(*program, std::vector<std::string>(argv.begin() + 1, argv.end()));
    if (started) return Status{};
    last = "none of the commands in BROWSER could be started (" + argv[0] + ": " + started.error() + ")";
  }
  return Status(err(last));
}

Status open_in_browser(std::string_view url) {
  if (!is_web_link(url)) return err("not an http or https link");
  if (auto by_variable = open_with_browser_variable(url)) return *by_variable;
  std::string link(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(link.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no browser is set up for web links";
    g_clear_error(&error);
    return err(text);
  }
  return {};
}

Status open_external_link(std::string_view url) {
  if (is_web_link(url)) return open_in_browser(url);
  std::string u(url);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no handler for the link";
    g_clear_error(&error);
    return err(text);
  }
  return {};
}

}  // namespace kv::platform
