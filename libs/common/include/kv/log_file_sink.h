// The log's file backend: a daily file "<prefix>.YYYY-MM-DD" (UTC date) in one folder,
// written by a writer thread of its own. Loggers only queue the formatted line: the
// queue is bounded and a line that does not fit is dropped, never waited for, so no
// thread of the agent ever blocks on the disk (the queue holds 128,000 lines by default).
// Installed by the shell's init_logging.
//
// The file is opened for appending and each batch of lines goes out in one write(), so
// two agent processes appending to the same day's file (a second launch) never tear
// each other's lines. A new file starts at the first write after midnight UTC.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kv/log.h"
#include "kv/result.h"

namespace kv::log {

class DailyFileSink : public Sink {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    std::filesystem::path dir;
    std::string prefix = "vantle.log";
    std::size_t capacity = 128000;  // lines waiting for the writer
    Clock clock;                    // default: the system clock
    bool start_writer = true;       // tests hold the writer back to fill the queue
    // Runs before a file is opened (for example to create the folder on first use).
    std::function<Status()> before_open;
  };

  explicit DailyFileSink(Options options);
  // Writes what is queued, then stops the writer.
  ~DailyFileSink() override;
  DailyFileSink(const DailyFileSink&) = delete;
  DailyFileSink& operator=(const DailyFileSink&) = delete;

  // Opens (creating if needed) the current day's file now, so that start-up learns at
  // once whether logging to a file works. Otherwise the first write opens it.
  Status open_now();

  void accept(Level level, std::string line) override;
  // Waits until every line queued so far is written (a few seconds at most, so that a
  // stuck disk cannot hold up the process's exit).
  void flush() override;

  void start_writer();
  std::uint64_t dropped() const;

  // "<prefix>.YYYY-MM-DD" for the UTC date of `t`.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point t);

 private:
  void run();
  Status ensure_open(std::chrono::system_clock::time_point now);  // writer thread / open_now
  void write_batch(const std::string& bytes);

  Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable written_cv_;
  std::deque<std::string> queue_;
  std::uint64_t queued_seq_ = 0;   // lines accepted so far
  std::uint64_t written_seq_ = 0;  // lines the writer has dealt with
  std::uint64_t dropped_ = 0;
  bool stop_ = false;
  std::thread writer_;

  // Owned by the writer thread (and open_now before it starts).
  std::mutex file_mu_;
  int fd_ = -1;
  std::string open_name_;
};

}  // namespace kv::log
