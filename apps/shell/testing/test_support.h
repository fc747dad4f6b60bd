// Helpers shared by the shell's tests: a temporary HOME, log capture, file reading.
//
// RecordingDisplay stands in for the tray as the App's health display. This support sits
// on the ground floor, so every room's tests can link it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <vector>

#include "core/app.h"
#include "core/health.h"
#include "kv/log.h"
#include "kv/platform/headless.h"
#include "kv/platform/shell.h"
#include "kv/testing/captured_log.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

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

  // What the headless shell recorded (events, tray changes, notifications). Read while
  // another process may still write: a last line without its newline is not whole yet.
  std::vector<nlohmann::json> recorded() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(path() / "headless.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (in.eof()) break;  // no newline after it
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  kv::testing::TempHome home_;
  kv::testing::ScopedEnv headless_log_{"KESTRELON_HEADLESS_LOG", (home_.path / "headless.jsonl").string()};
};

// An application on the headless shell with one worker and one pool thread: what most
// tests of one room's work need.
struct HeadlessAgent {
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{1, 1};
  App app{*shell, runtime};
  platform::Window& main() { return *app.main_window(); }
};

// A health display that keeps what it was shown, in place of the tray, for the rooms
// below the desktop: install() makes it the App's display.
class RecordingDisplay : public HealthDisplay {
 public:
  static std::shared_ptr<RecordingDisplay> install(App& app) {
    auto display = std::make_shared<RecordingDisplay>();
    app.set_health_display(display);
    return display;
  }
  void show_health(ProtectionHealth health) override {
    std::lock_guard l(mu_);
    shown_.emplace_back(health_name(health));
  }
  // Every health shown, in order, by name ("Protected", "Degraded", "Off").
  std::vector<std::string> shown() {
    std::lock_guard l(mu_);
    return shown_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> shown_;
};

using kv::testing::CapturedLog;
using kv::testing::ScopedEnv;

// Whether a sidecar run (the stand-in "quessel") started by process `parent` is still running.
inline bool sidecar_child_of(pid_t parent) {
  const std::string want = std::to_string(parent);
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::ifstream stat(p.path() / "stat");
    std::string pid, comm, state, ppid;
    if (stat >> pid >> comm >> state >> ppid && comm == "(quessel)" && ppid == want && state != "Z") return true;
  }
  return false;
}

}  // namespace kv::shell::testing
