// The log's fallback backend when no log file can be kept: lines go to standard output
// through spdlog's colour sink, the level in colour unless NO_COLOR is set to a
// non-empty value. Installed by the shell's init_logging.
#pragma once

#include <memory>

#include "kv/log.h"

namespace kv::log {

class StdoutSink : public Sink {
 public:
  explicit StdoutSink(bool colour);
  ~StdoutSink() override;
  void accept(Level level, std::string line) override;
  void flush() override;

  // Colour unless NO_COLOR holds a non-empty value.
  static bool colour_from_env();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kv::log
