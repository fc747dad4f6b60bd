#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "kv/log_file_sink.h"
#include "kv/testing/temp_dir.h"

namespace kv::log {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

using kv::testing::TempDir;
using kv::testing::read_file;

system_clock::time_point at(std::int64_t unix_seconds) { return system_clock::time_point(std::chrono::seconds(unix_seconds)); }

TEST(DailyFileSink, NamesTheFileByTheUtcDate) {
  EXPECT_EQ(DailyFileSink::file_name("vantle.log", at(1797206400)), "vantle.log.2026-12-14");      // 00:00:00Z
  EXPECT_EQ(DailyFileSink::file_name("vantle.log", at(1797206400 - 1)), "vantle.log.2026-12-13");  // 23:59:59Z
}

TEST(DailyFileSink, StartsANewFileAfterUtcMidnightAndAppendsToAnExistingOne) {
  TempDir dir;
  std::ofstream(dir.path / "vantle.log.2026-12-13") << "earlier\n";
  std::atomic<std::int64_t> now{1797206400 - 2};
  DailyFileSink::Options o;
  o.dir = dir.path;
  o.clock = [&] { return at(now.load()); };
  DailyFileSink sink(std::move(o));
  sink.accept(Level::Info, "before midnight");
  sink.flush();
  now = 1797206400 + 5;
  sink.accept(Level::Info, "after midnight");
  sink.flush();
  EXPECT_EQ(read_file(dir.path / "vantle.log.2026-12-13"), "earlier\nbefore midnight\n");
  EXPECT_EQ(read_file(dir.path / "vantle.log.2026-12-14"), "after midnight\n");
}

TEST(DailyFileSink, DropsNewLinesWhenTheQueueIsFull) {
  TempDir dir;
  DailyFileSink::Options o;
  o.dir = dir.path;
  o.capacity = 3;
  o.start_writer = false;
  o.clock = [] { return at(1797206400); };
  DailyFileSink sink(std::move(o));
  for (int i = 1; i <= 5; ++i) sink.accept(Level::Info, "line " + std::to_string(i));
  EXPECT_EQ(sink.dropped(), 2u);
  sink.start_writer();
  sink.flush();
  EXPECT_EQ(read_file(dir.path / "vantle.log.2026-12-14"), "line 1\nline 2\nline 3\n");
}

TEST(DailyFileSink, OpenNowReportsAFolderThatIsNotThere) {
  TempDir dir;
  DailyFileSink::Options o;
  o.dir = dir.path / "missing";
  DailyFileSink sink(std::move(o));
  Status s = sink.open_now();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("No such file or directory"), std::string::npos) << s.error();
}

TEST(DailyFileSink, DestructionWritesWhatIsQueued) {
  TempDir dir;
  {
    DailyFileSink::Options o;
    o.dir = dir.path;
    o.clock = [] { return at(1797206400); };
    DailyFileSink sink(std::move(o));
    for (int i = 0; i < 1000; ++i) sink.accept(Level::Info, "x");
  }
  std::string text = read_file(dir.path / "vantle.log.2026-12-14");
  EXPECT_EQ(text.size(), 2000u);
}

}  // namespace
}  // namespace kv::log
