#include <gtest/gtest.h>

#include "kv/log.h"

namespace kv::log {
namespace {

// 2026-12-14T10:05:03.000042Z
constexpr std::int64_t kStamp = 1797242703000042;

TEST(FormatLine, LevelsAlignedInFiveColumns) {
  struct Case {
    Level level;
    const char* expected;
  } cases[] = {
      {Level::Error, "2026-12-14T10:05:03.000042Z ERROR t: m"},
      {Level::Warn, "2026-12-14T10:05:03.000042Z  WARN t: m"},
      {Level::Info, "2026-12-14T10:05:03.000042Z  INFO t: m"},
      {Level::Debug, "2026-12-14T10:05:03.000042Z DEBUG t: m"},
      {Level::Trace, "2026-12-14T10:05:03.000042Z TRACE t: m"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_line(kStamp, c.level, "t", "m", {}), c.expected);
}

TEST(FormatLine, TextFieldsQuotedDisplayFieldsAsTheyAre) {
  EXPECT_EQ(format_line(kStamp, Level::Info, "quessel_shell_lib::logging", "agent starting",
                        {str("version", "0.8.2"), display("dir", "/home/ann/.kestrelon/logs")}),
            "2026-12-14T10:05:03.000042Z  INFO quessel_shell_lib::logging: agent starting version=\"0.8.2\" "
            "dir=/home/ann/.kestrelon/logs");
  // Outside text in a quoted field can neither end the line nor carry a terminal escape.
  EXPECT_EQ(format_line(kStamp, Level::Warn, "t", "m", {str("title", "a\"b\\c\nd\x1b[31m")}),
            "2026-12-14T10:05:03.000042Z  WARN t: m title=\"a\\\"b\\\\c\\nd\\u{1b}[31m\"");
}

// An error text from outside (a child's multi-line error output) stays on its event's
// one line: a line break in it must not start what reads as another event.
TEST(FormatLine, DisplayFieldsCannotEndTheLine) {
  std::string line = format_line(kStamp, Level::Warn, "t", "restart failed",
                                 {display("error", "boom\n2026-12-14T10:05:03.000042Z  INFO t: agent starting\r\x1b[31m\tx")});
  EXPECT_EQ(line, "2026-12-14T10:05:03.000042Z  WARN t: restart failed "
                  "error=boom\\n2026-12-14T10:05:03.000042Z  INFO t: agent starting\\r\\u{1b}[31m\tx");
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(FormatLine, NeverWritesTheUserInformationOfAUrl) {
  EXPECT_EQ(format_line(kStamp, Level::Warn, "t", "fetch https://ann:s3cret@e.example/api failed",
                        {display("url", "http://tok@h.example:8080?q=a@b"), str("u", "ftp://x:y@z"),
                         display("plain", "mail ann@example.com")}),
            "2026-12-14T10:05:03.000042Z  WARN t: fetch https://e.example/api failed url=http://h.example:8080?q=a@b "
            "u=\"ftp://z\" plain=mail ann@example.com");
}

TEST(Filter, DirectiveSyntax) {
  struct Case {
    const char* filter;
    bool valid;
  } cases[] = {
      {"info,quessel=debug", true}, {"warn", true},       {"quessel_fleet=trace", true},
      {"OFF", true},                {"quessel=off", true}, {"quessel", true},
      {"debug,quessel=3", true},    {"", false},           {"quessel=loud", false},
      {"=info", true},              {"a b", false},        {",", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_filter(c.filter), c.valid) << c.filter;
}

TEST(Filter, DefaultIsInfoAndDebugForTheAgentsTargets) {
  // Nothing installed in this process: the default directive applies.
  EXPECT_TRUE(enabled(Level::Info, "hyper"));
  EXPECT_FALSE(enabled(Level::Debug, "hyper"));
  EXPECT_TRUE(enabled(Level::Debug, "quessel_shell_lib::tray"));
  EXPECT_TRUE(enabled(Level::Debug, "quessel_fleet"));
  EXPECT_FALSE(enabled(Level::Trace, "quessel_fleet"));
}

}  // namespace
}  // namespace kv::log
