/*
 * Tests the XDG autostart entry. Enabling writes a desktop entry with a quoted Exec line under
 * XDG_CONFIG_HOME/autostart, and disabling removes it. An existing entry with another Exec line is
 * neither counted as enabled nor removed. The folder falls back to .config under the home
 * directory when the variable is relative or unset. Exec values are escaped, and a path containing
 * a newline is refused.
 */
#include "kv/platform/autostart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kv/testing/temp_dir.h"

namespace kv::platform {
namespace {

namespace fs = std::filesystem;

class Autostarts : public ::testing::Test {
 protected:
  std::string read(const fs::path& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  kv::testing::TempHome home_;
  // Members are built in declaration order, so dir_ reads home_.path after home_ exists.
  const fs::path dir_ = home_.path;
  kv::testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (dir_ / "xdg").string()};
};

TEST_F(Autostarts, EnableWritesOurEntryDisableRemovesIt) {
  auto a = make_xdg_autostart("Kestrelon Vantle", "/opt/kestrelon vantle/bin/quessel-shell");
  EXPECT_EQ(a->is_enabled().value(), false);
  ASSERT_TRUE(a->enable().ok());
  fs::path entry = dir_ / "xdg/autostart/kestrelon-vantle.desktop";
  std::string text = read(entry);
  // rfind with start position 0 tests that the text begins with the header.
  EXPECT_EQ(text.rfind("[Desktop Entry]\n", 0), 0u);
  EXPECT_NE(text.find("\nExec=\"/opt/kestrelon vantle/bin/quessel-shell\"\n"), std::string::npos);
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_EQ(a->is_enabled().value(), true);
  ASSERT_TRUE(a->disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(a->is_enabled().value(), false);
  // Disabling again with no entry present still succeeds.
  EXPECT_TRUE(a->disable().ok());  // nothing there: nothing to do
}

TEST_F(Autostarts, AnEntryThatIsNotOursIsNeitherEnabledNorRemoved) {
  fs::create_directories(dir_ / "xdg/autostart");
  fs::path entry = dir_ / "xdg/autostart/kestrelon-vantle.desktop";
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=something-else\n";
  auto a = make_xdg_autostart("Kestrelon Vantle", "/usr/bin/quessel-shell");
  EXPECT_EQ(a->is_enabled().value(), false);
  EXPECT_TRUE(a->disable().ok());
  EXPECT_TRUE(fs::exists(entry));
}

TEST_F(Autostarts, FolderFollowsXdgConfigHomeElseHome) {
  EXPECT_EQ(xdg_autostart_dir(), dir_ / "xdg/autostart");
  // A relative XDG_CONFIG_HOME is ignored, the same as an unset one.
  xdg_config_.set("relative/ignored");
  EXPECT_EQ(xdg_autostart_dir(), dir_ / ".config/autostart");
  xdg_config_.set(nullptr);
  EXPECT_EQ(xdg_autostart_dir(), dir_ / ".config/autostart");
}

// Expected values are raw strings: the path is double-quoted, $, backtick, quote and backslash get
// a backslash that is itself doubled, and % becomes %%; so /opt/$HOME/x gives "/opt/\\$HOME/x".
TEST(DesktopExec, QuotedAndEscapedAsDesktopEntriesRequire) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/usr/bin/quessel-shell", R"("/usr/bin/quessel-shell")"},
      {"/opt/a b/x", R"("/opt/a b/x")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {"/opt/`id`/x", R"("/opt/\\`id\\`/x")"},
      {"/opt/a\"b/x", R"("/opt/a\\"b/x")"},
      {"/opt/a\\b/x", R"("/opt/a\\\\b/x")"},
      {"/opt/100%/x", R"("/opt/100%%/x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_value(c.path).value(), c.want) << c.path;
  // A newline would end the Exec line and let the rest be read as another key, so the value is
  // refused.
  EXPECT_FALSE(desktop_exec_value("/opt/a\nExec=evil").ok());
  // File names are lowercased, with spaces and dots turned into hyphens.
  EXPECT_EQ(autostart_file_name("Kestrelon Vantle"), "kestrelon-vantle.desktop");
  EXPECT_EQ(autostart_file_name("com.kestrelon.vantle"), "com-kestrelon-vantle.desktop");
}

}  // namespace
}  // namespace kv::platform
