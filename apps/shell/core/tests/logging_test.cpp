/*
 * Tests the log folder's purge, the diagnostics text built from the newest daily file, and the
 * start-up logging of the agent. The start-up logging tests do not call `init_logging` here; they
 * run this program again as a child in the `init_logging` mode, with a temporary HOME and chosen
 * environment variables. They then read back the daily file, standard output, the exit code and
 * the home's records. The helpers set file times, split text into lines and build numbered lines.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include <regex>
#include <sys/stat.h>

#include "testing/child_process.h"
#include "kv/log_file_sink.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

using namespace testing;
using std::chrono::system_clock;

// Both access and modification time are set to `t`; AT_SYMLINK_NOFOLLOW sets a symbolic link's own
// time, which the purge test needs for its link.
void set_mtime(const fs::path& p, system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // The nanosecond count is split into whole seconds and the remaining nanoseconds, as `timespec`
  // wants them.
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Uses the sink's own naming for today's date, so the tests read the same file the child wrote.
std::string today_log_name() { return log::DailyFileSink::file_name(kLogPrefix, system_clock::now()); }

// `getline` splits on '\n' only: a final line feed adds no empty entry, and a '\r' would stay on
// its line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string numbered(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(PurgeOldLogs, DeletesLogFilesOlderThanSevenDaysByName) {
  TempHome home;
  fs::path dir = home.path() / "logs";
  fs::create_directory(dir);
  const auto now = system_clock::now();
  // 604800 seconds is seven days.
  const auto week = std::chrono::seconds(604800);
  struct Case {
    const char* name;
    system_clock::duration age;
    bool kept;
  } cases[] = {
      {"vantle.log.2000-01-01", week + std::chrono::seconds(1), false},
      {"vantle.log.2000-01-03", week, true},  // exactly seven days: not older
      {"vantle.log.2000-01-02", std::chrono::hours(24 * 6), true},
      {"vantle.logs-old", std::chrono::hours(24 * 8), false},  // only the first 10 bytes count
      {"vantle.log", std::chrono::hours(24 * 8), false},
      {"other.log", std::chrono::hours(24 * 8), true},
      {"vantle.lo", std::chrono::hours(24 * 8), true},
      {"vantle.log.\xff", std::chrono::hours(24 * 8), true},  // not UTF-8
  };
  // Every file gets the same content; only its name and modification time decide whether it is
  // purged.
  for (const Case& c : cases) {
    write_file(dir / c.name, "x\n");
    set_mtime(dir / c.name, now - c.age);
  }
  // A link is judged by its own time and removed as a link; its target stays.
  write_file(home.path() / "target", "keep");
  fs::create_symlink(home.path() / "target", dir / "vantle.log.link");
  // Nine days old, so the link is old enough to be removed, whatever its target's time.
  set_mtime(dir / "vantle.log.link", now - std::chrono::hours(24 * 9));

  purge_old_logs(dir, now);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
  // `symlink_status` looks at the link itself, so this holds only once the link is gone, not just
  // its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "vantle.log.link")));
  EXPECT_EQ(read_file(home.path() / "target"), "keep");
  purge_old_logs(home.path() / "missing", now);  // no folder: nothing happens
}

TEST(DiagnosticsText, ShowsTheTailOfTheNewestDaysFile) {
  TempHome home;
  fs::path dir = home.path() / "logs";
  // The header is three lines; each tail below begins with a line feed, so the tail's title is the
  // fifth line of the text.
  const std::string header = "Kestrelon Vantle 0.8.2\nplatform: linux\nlogs: " + dir.string() + "\n";
  const std::string no_log = "\n(no log file yet \u2014 this agent has not written one)";
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string expected_tail;
  } cases[] = {
      {"150 lines", {{"vantle.log.2026-12-14", numbered(1, 150)}}, "\n--- last 150 lines ---\n" + [] {
         // The tail carries no final line feed, so the one that `numbered` adds is dropped.
         std::string s = numbered(1, 150);
         s.pop_back();
         return s;
       }()},
      {"1000 lines", {{"vantle.log.2026-12-14", numbered(1, 1000)}}, "\n--- last 200 lines ---\n" + [] {
         // With 1000 lines only the last 200 are shown: 801 through 1000.
         std::string s = numbered(801, 1000);
         s.pop_back();
         return s;
       }()},
      {"empty", {{"vantle.log.2026-12-14", ""}}, "\n--- last 0 lines ---\n"},
      {"two dates and names that sort after them",
       {{"vantle.log.2026-12-13", "old\n"},
        {"vantle.log.2026-12-14", "new\n"},
        {"vantle.logs-old", "stray\n"},
        {"vantle.log.2026-12-14.bak", "copy\n"}},
       "\n--- last 1 lines ---\nnew"},
      {"no final line feed, CRLF endings", {{"vantle.log.2026-12-14", "a\r\nb\r\nc"}}, "\n--- last 3 lines ---\na\nb\nc"},
      {"a torn character", {{"vantle.log.2026-12-14", "ok\ncut \xE2\x80\nend\n"}}, "\n--- last 3 lines ---\nok\ncut \xEF\xBF\xBD\nend"},
      {"only undated names", {{"vantle.log", "x\n"}, {"vantle.logs-old", "y\n"}}, no_log},
      {"no folder", {}, no_log},
  };
  for (const Case& c : cases) {
    // Each case starts from nothing; the folder is created only when the case has files, which is
    // how "no folder" gets no folder.
    fs::remove_all(dir);
    if (!c.files.empty()) fs::create_directory(dir);
    for (auto& [name, text] : c.files) write_file(dir / name, text);
    // `c.what` names the failing case in the message.
    EXPECT_EQ(diagnostics_text_for(dir), header + c.expected_tail) << c.what;
  }
  // `logs` taken by a regular file.
  fs::remove_all(dir);
  // The folder's path is taken by a regular file, so the diagnostics must fall back to the no-log
  // text as if there were no folder.
  write_file(dir, "not a folder");
  EXPECT_EQ(diagnostics_text_for(dir), header + no_log);
}

TEST(DiagnosticsText, LongLogReadsOnlyItsTail) {
  TempHome home;
  fs::path dir = home.path() / "logs";
  fs::create_directory(dir);
  // 40,000 lines of ~100 bytes: several read chunks; the last 200 must come out whole.
  std::string text;
  // Each line is "line N " plus 90 bytes of 'x' and a line feed.
  for (int i = 1; i <= 40000; ++i) text += "line " + std::to_string(i) + " " + std::string(90, 'x') + "\n";
  write_file(dir / "vantle.log.2026-12-14", text);
  std::vector<std::string> lines = lines_of(diagnostics_text_for(dir));
  // Five lines of header and title (three header lines, an empty line, the title) plus the 200
  // tail lines.
  ASSERT_EQ(lines.size(), 5u + 200u);
  EXPECT_EQ(lines[4], "--- last 200 lines ---");
  // 40000 − 200 + 1 = 39801 is the first line of the tail.
  EXPECT_EQ(lines[5], "line 39801 " + std::string(90, 'x'));
  EXPECT_EQ(lines.back(), "line 40000 " + std::string(90, 'x'));
}

// A last line over many read chunks (its reading was once quadratic in its length) comes
// out whole, with the lines before it.
TEST(DiagnosticsText, AVeryLongLastLineComesOutWhole) {
  TempHome home;
  fs::path dir = home.path() / "logs";
  fs::create_directory(dir);
  // 3 << 20 is 3,145,728 bytes of 'y', ending in a two-byte character, so a wrong cut near the end
  // would show.
  std::string last = std::string(3 << 20, 'y') + "\xC3\xA9";
  write_file(dir / "vantle.log.2026-12-14", "first\nsecond\n" + last + "\n");
  std::vector<std::string> lines = lines_of(diagnostics_text_for(dir));
  // Five lines of header and title plus "first", "second" and the long line.
  ASSERT_EQ(lines.size(), 5u + 3u);
  EXPECT_EQ(lines[4], "--- last 3 lines ---");
  EXPECT_EQ(lines[5], "first");
  EXPECT_EQ(lines.back(), last);
}

TEST(InitLogging, AgentStartingIsTheFirstLineAndOldLogsArePurged) {
  TempHome home;
  fs::path dir = home.data_dir() / "logs";
  fs::create_directories(dir);
  const auto now = system_clock::now();
  // All of these are eight days old. The purge at start-up removes those whose first ten bytes are
  // "vantle.log", and keeps "other.log" and "vantle.lo".
  for (const char* old : {"vantle.log.2000-01-01", "vantle.logs-old", "vantle.log", "other.log", "vantle.lo"}) {
    write_file(dir / old, "x\n");
    set_mtime(dir / old, now - std::chrono::hours(24 * 8));
  }
  // At six days this dated file is not old enough and must stay.
  write_file(dir / "vantle.log.2000-01-02", "x\n");
  set_mtime(dir / "vantle.log.2000-01-02", now - std::chrono::hours(24 * 6));

  // The child's data folder follows from HOME, which points into the temporary home.
  ChildResult r = run_child({{"KV_TEST_CHILD", "init_logging"}, {"HOME", home.path().string()}}, home.path());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* gone : {"vantle.log.2000-01-01", "vantle.logs-old", "vantle.log"}) EXPECT_FALSE(fs::exists(dir / gone)) << gone;
  for (const char* kept : {"other.log", "vantle.lo", "vantle.log.2000-01-02"}) EXPECT_TRUE(fs::exists(dir / kept)) << kept;

  std::vector<std::string> lines = lines_of(read_file(dir / today_log_name()));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO quessel_shell_lib::logging: agent starting version="0\.8\.2" dir=\S+/logs$)")))
      << lines[0];
  // The regex only checks that `dir=` is followed by a path; this checks that it is the logs
  // folder's full path.
  EXPECT_EQ(lines[0].substr(lines[0].find("dir=") + 4), dir.string());
  // Default filter: debug for the agent's own targets, info for the rest.
  EXPECT_EQ(lines[1].substr(28), "DEBUG quessel_shell_lib::probe: agent debug line");
  EXPECT_EQ(lines[2].substr(28), " INFO hyper::client: other info line");
  // The child also logs "other debug line" at debug for another target; the default filter drops
  // it, leaving three lines.
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(r.out, "");  // file logging writes nothing to standard output
}

TEST(InitLogging, FilterVariableAndAppendingASecondStart) {
  TempHome home;
  fs::path file = home.data_dir() / "logs" / today_log_name();
  // A filter that does not parse gives the default; a valid one replaces it.
  ASSERT_EQ(run_child({{"KV_TEST_CHILD", "init_logging"}, {"KESTRELON_LOG", "quessel=loud"}}, home.path()).exit_code, 0);
  // With "warn,hyper=debug", "agent starting" and the agent's debug line are dropped, and both of
  // hyper's lines pass: 3 + 2 = 5 lines in the same daily file.
  ASSERT_EQ(run_child({{"KV_TEST_CHILD", "init_logging"}, {"KESTRELON_LOG", "warn,hyper=debug"}}, home.path()).exit_code, 0);
  std::vector<std::string> lines = lines_of(read_file(file));
  ASSERT_EQ(lines.size(), 5u);  // 3 of the first start, appended to by the second
  EXPECT_NE(lines[0].find("agent starting"), std::string::npos);
  EXPECT_NE(lines[1].find("agent debug line"), std::string::npos);
  EXPECT_NE(lines[3].find("other info line"), std::string::npos);
  EXPECT_NE(lines[4].find("other debug line"), std::string::npos);
}

TEST(InitLogging, QueuedLinesReachTheFileOnExit) {
  // Two ways the child can end: after `log::flush` and `_Exit(0)`, or through `std::exit(4)` with
  // no explicit flush.
  for (bool plain_exit : {false, true}) {
    TempHome home;
    std::map<std::string, std::string> env = {{"KV_TEST_CHILD", "init_logging"}, {"KV_TEST_LINES", "20000"}};
    if (plain_exit) env["KV_TEST_EXIT"] = "1";
    ChildResult r = run_child(env, home.path());
    ASSERT_EQ(r.exit_code, plain_exit ? 4 : 0);
    std::vector<std::string> lines = lines_of(read_file(home.data_dir() / "logs" / today_log_name()));
    // The three start-up lines, then the 20000 numbered lines, none lost on either path.
    ASSERT_EQ(lines.size(), 3u + 20000u);
    EXPECT_NE(lines.back().find("line 20000"), std::string::npos);
  }
}

TEST(InitLogging, LogsFolderTakenByAFileFallsBackToStandardOutput) {
  TempHome home;
  // The data folder exists, but its "logs" is a plain file, so the log folder cannot be created.
  fs::create_directories(home.data_dir());
  write_file(home.data_dir() / "logs", "a file");
  for (bool colour : {false, true}) {
    // The run without colour sets NO_COLOR to "1"; the other sets it empty and expects escape
    // sequences in the output.
    std::map<std::string, std::string> env = {{"KV_TEST_CHILD", "init_logging"}, {"NO_COLOR", colour ? "" : "1"}};
    ChildResult r = run_child(env, home.path());
    // Exit code 3 is the child's report that `init_logging` returned no guard, the standard-output
    // path.
    EXPECT_EQ(r.exit_code, 3);
    std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    std::string expected = " WARN quessel_shell_lib::logging: could not create log dir; logging to stdout only "
                           "error=could not create " +
                           (home.data_dir() / "logs").string() + ": File exists (os error 17) dir=" +
                           (home.data_dir() / "logs").string();
    if (colour) {
      EXPECT_NE(lines[0].find("\x1b["), std::string::npos);
    } else {
      EXPECT_EQ(lines[0].substr(28), expected);
      EXPECT_EQ(lines[0].find("\x1b["), std::string::npos);
    }
    // The start line is not written on this path; only the warning and the two lines that follow
    // it.
    EXPECT_EQ(r.out.find("agent starting"), std::string::npos);
  }
  // The fallback leaves the file that stands in the folder's place untouched.
  EXPECT_EQ(read_file(home.data_dir() / "logs"), "a file");
}

TEST(PanicHook, RecordsTheFatalErrorAndTakesTheTrayIconAway) {
  TempHome home;
  ChildResult r = run_child({{"KV_TEST_CHILD", "init_logging"}, {"KV_TEST_PANIC", "1"}}, home.path());
  // 101 is the child's exit after `panic_hook` has returned.
  ASSERT_EQ(r.exit_code, 101);
  std::vector<std::string> lines = lines_of(read_file(home.data_dir() / "logs" / today_log_name()));
  ASSERT_FALSE(lines.empty());
  // The panic line is the last one in the file: it lands there before the child ends.
  EXPECT_EQ(lines.back().substr(28),
            "ERROR quessel_shell_lib::logging: PANIC - the agent is aborting location=apps/shell/app/setup.cpp:20:5 "
            "message=Failed to setup app: no tray");
  // The panic message also reaches standard error.
  EXPECT_NE(r.err.find("Failed to setup app: no tray"), std::string::npos);
  bool removed = false;
  // Some record under the temporary home must carry `removed` set, showing that the clean-up
  // registered with `set_panic_cleanup` took the tray away.
  for (const auto& rec : home.recorded()) removed = removed || rec.value("removed", false);
  EXPECT_TRUE(removed);
}

}  // namespace
}  // namespace kv::shell
