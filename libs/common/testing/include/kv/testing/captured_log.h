// Test support: installs, once per process, a log sink that keeps every line (all
// levels), so a test can look at what was logged.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kv/log.h"

namespace kv::testing {

class CapturedLog : public log::Sink {
 public:
  static CapturedLog& get() {
    static CapturedLog* sink = [] {
      auto* s = new CapturedLog;
      log::install(s, "trace");
      return s;
    }();
    return *sink;
  }
  void accept(log::Level, std::string line) override {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  void flush() override {}
  // The lines since the last take(), without their time stamps.
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (std::string& line : lines_) out.push_back(line.size() > 28 ? line.substr(28) : line);
    lines_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace kv::testing
