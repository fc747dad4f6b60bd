/*
 * Writes finished log lines to standard output through spdlog's ANSI colour sink, which paints
 * only the level field when colour is on. accept wraps each line in an spdlog message of the
 * matching level. The formatter copies that payload unchanged and adds the line end.
 */
#include "kv/log_stdout_sink.h"

#include <cstdlib>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

namespace kv::log {
namespace {

// The facade hands over finished lines; this only adds the line end and marks the
// level field (after the 27-character time stamp and its blank) as the part spdlog's
// colour sink paints.
class LineFormatter : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    dest.append(msg.payload.begin(), msg.payload.end());
    dest.push_back('\n');
    // The level starts at 28: 27 characters of time stamp and one blank. The width of 5 fits the
    // right-aligned names, such as " INFO".
    constexpr std::size_t level_at = 28, level_width = 5;
    // A line too short to hold a level field stays uncoloured, rather than being painted past its
    // end.
    if (msg.payload.size() >= level_at + level_width) {
      msg.color_range_start = level_at;
      msg.color_range_end = level_at + level_width;
    }
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

}  // namespace

struct StdoutSink::Impl {
  spdlog::sinks::ansicolor_stdout_sink_mt sink;
  explicit Impl(bool colour)
      : sink(colour ? spdlog::color_mode::always : spdlog::color_mode::never) {
    sink.set_formatter(std::make_unique<LineFormatter>());
  }
};

StdoutSink::StdoutSink(bool colour) : impl_(std::make_unique<Impl>(colour)) {}
StdoutSink::~StdoutSink() = default;

bool StdoutSink::colour_from_env() {
  const char* v = std::getenv("NO_COLOR");
  // Colour is off when NO_COLOR holds any non-empty value; an empty or unset NO_COLOR leaves it
  // on.
  return !(v && *v);
}

void StdoutSink::accept(Level level, std::string line) {
  spdlog::details::log_msg msg(spdlog::source_loc{}, spdlog::string_view_t{}, to_spdlog(level),
                               spdlog::string_view_t(line.data(), line.size()));
  impl_->sink.log(msg);
}

void StdoutSink::flush() { impl_->sink.flush(); }

}  // namespace kv::log
