// Helpers shared by the shell's tests: a temporary HOME, log capture, file reading.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "core/app.h"
#include "kv/log.h"
#include "kv/platform/shell.h"
#include "kv/testing/captured_log.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"
#include "desktop/tray.h"

namespace kv::shell::testing {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A fresh temporary folder as HOME (and the headless shell's record file in it) for
// the life of the value.
class TempHome {
 public:
  const fs::path& path() const { return home_.path; }
  fs::path data_dir() const { return path() / ".kestrelon"; }

  // What the headless shell recorded (events, tray changes, notifications).
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path() / "headless.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  kv::testing::TempHome home_;
  kv::testing::ScopedEnv headless_log_{"KESTRELON_HEADLESS_LOG", (home_.path / "headless.jsonl").string()};
};

// Builds the tray as the agent does at start with protection off (status line and
// toggle) and gives the app its menu state; false when the shell refused the tray.
inline bool build_off_tray(platform::Shell& shell, App& app) {
  platform::TraySpec spec;
  spec.id = std::string(kTrayId);
  spec.menu = {{platform::MenuEntry::Kind::Item, "status", "Protection: Off", false},
               {platform::MenuEntry::Kind::Item, "toggle", "Turn protection on", true}};
  if (!shell.build_tray(std::move(spec), {})) return false;
  app.manage(std::make_shared<TrayMenuState>());
  return true;
}

using kv::testing::CapturedLog;
using kv::testing::ScopedEnv;

}  // namespace kv::shell::testing
