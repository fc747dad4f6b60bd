// One log sink for a whole test program: the facade takes a sink once per process,
// so every test that looks at log lines shares this one.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kv/log.h"

namespace kv::shell::test_support {

class CaptureSink : public log::Sink {
 public:
  void accept(log::Level, std::string line) override {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(line));
  }
  void flush() override {}
  // The lines since the last take.
  std::vector<std::string> take() {
    std::lock_guard l(mu_);
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline CaptureSink& captured_log() {
  static CaptureSink* sink = [] {
    auto* s = new CaptureSink;
    log::install(s, "info");
    return s;
  }();
  return *sink;
}

}  // namespace kv::shell::test_support
