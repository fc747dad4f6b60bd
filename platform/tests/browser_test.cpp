/*
 * Tests how a BROWSER value becomes a list of commands, which links count as web links, and how
 * the headless shell logs a link to its JSONL file and then tries BROWSER's commands in turn until
 * one starts, returning an error naming BROWSER when none does.
 */
#include "kv/platform/browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv/platform/headless.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::platform {
namespace {

using Argv = std::vector<std::string>;

// BROWSER is a colon-separated list of commands, each split on whitespace. %s is replaced by the
// link inside its argument, a command without %s gets the link appended, and empty entries yield
// nothing.
TEST(Browser, BrowserVariableCommands) {
  const std::string u = "https://d.example/devices/link?cb=http://127.0.0.1:1/callback&state=s";
  struct Case {
    std::string variable;
    std::vector<Argv> commands;
  } cases[] = {
      {"firefox", {{"firefox", u}}},
      {"  firefox  --new-tab ", {{"firefox", "--new-tab", u}}},
      {"open %s --flag:xdg-open", {{"open", u, "--flag"}, {"xdg-open", u}}},
      {"a --url=%s", {{"a", "--url=" + u}}},
      {"::", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(browser_commands(c.variable, u), c.commands) << c.variable;
  // A "%s" inside the link is not replaced again.
  EXPECT_EQ(browser_commands("b %s", "http://x/%s"), (std::vector<Argv>{{"b", "http://x/%s"}}));
}

TEST(Browser, WebLinksOnly) {
  EXPECT_TRUE(is_web_link("http://x"));
  EXPECT_TRUE(is_web_link("HTTPS://x"));
  // The scheme match ignores case, but a link with nothing after the scheme is refused.
  EXPECT_FALSE(is_web_link("https://"));
  EXPECT_FALSE(is_web_link("file:///etc/passwd"));
  EXPECT_FALSE(is_web_link("javascript:alert(1)"));
  EXPECT_FALSE(open_in_browser("ftp://x"));
}

TEST(Browser, TheHeadlessShellRecordsTheLinkThenStartsTheFirstBrowserThatStarts) {
  kv::testing::TempDir dir;
  std::filesystem::path log = dir.path / "headless.jsonl";
  kv::testing::ScopedEnv headless_log("KESTRELON_HEADLESS_LOG", log.string());
  std::filesystem::path script = dir.path / "browser.sh";
  // The script writes to a temporary file and then renames it, so the polling loop never reads a
  // half-written link.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << (dir.path / "opened.tmp").string() << "\"\nmv \""
                        << (dir.path / "opened.tmp").string() << "\" \"" << (dir.path / "opened").string() << "\"\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  auto shell = make_headless_shell();
  {
    // The first entry does not exist, so the link can only reach the script if the shell moves on
    // to the second.
    kv::testing::ScopedEnv browser("BROWSER", "/nonexistent/browser:" + script.string() + " %s");
    ASSERT_TRUE(shell->open_url("http://localhost:3001/devices/link?x=1"));
  }
  std::string opened;
  // The browser runs in its own process, so the test polls for up to 100 times 50 ms, that is 5 s.
  for (int i = 0; i < 100 && opened.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    opened = kv::testing::read_file(dir.path / "opened");
  }
  EXPECT_EQ(opened, "http://localhost:3001/devices/link?x=1");
  EXPECT_EQ(kv::testing::read_file(log),
            "{\"kind\":\"open_url\",\"url\":\"http://localhost:3001/devices/link?x=1\"}\n");
  {
    // Neither command can start, so open_url must fail with a message naming BROWSER.
    kv::testing::ScopedEnv browser("BROWSER", "/nonexistent/a:/nonexistent/b");
    Status s = shell->open_url("https://x.example/");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().find("none of the commands in BROWSER could be started"), std::string::npos);
  }
}

}  // namespace
}  // namespace kv::platform
