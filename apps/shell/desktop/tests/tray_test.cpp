#include "desktop/tray.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/tray_icons.h"
#include "kv/platform/headless.h"
#include "testing/forwarding_shell.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

using namespace testing;
using nlohmann::json;

struct TrayAgent : HeadlessAgent {
  // The tray as the set-up step builds it.
  std::shared_ptr<AgentTray> build() {
    Result<std::shared_ptr<AgentTray>> tray = build_tray(app);
    EXPECT_TRUE(tray.ok()) << (tray ? "" : tray.error());
    return tray ? *tray : nullptr;
  }
};

// The tray changes the headless shell recorded, without the build record.
std::vector<json> tray_changes(const TempHome& home) {
  std::vector<json> out;
  for (json& r : home.recorded()) {
    if (r["kind"] == "tray" && !r.contains("built")) {
      r.erase("kind");
      r.erase("id");
      out.push_back(r);
    }
  }
  return out;
}

json tooltip(const char* t) { return {{"tooltip", t}}; }
json text(const char* item, const char* t) { return {{"item", item}, {"text", t}}; }
json enabled(const char* item) { return {{"item", item}, {"enabled", true}}; }
json icon(bool is_protected) {
  platform::TrayIcon i = tray_icon(is_protected, true);
  std::size_t bytes = 0;
  for (const std::string& png : i.pngs) bytes += png.size();
  return {{"icon", i.name}, {"icon_images", i.pngs.size()}, {"icon_bytes", bytes}};
}

std::uint32_t be32(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// Every size a panel asks for, each an RGBA PNG of exactly its size, so the host picks
// one drawn for its panel instead of shrinking the largest.
TEST(TrayIcons, EachStateInEverySizeAsRgbaPng) {
  const std::vector<int> sizes = {16, 22, 24, 32, 48, 128};
  for (bool on : {true, false}) {
    std::vector<int> got;
    for (const TrayIconImage& image : tray_icon_images(on)) {
      std::string_view png = image.png;
      ASSERT_GT(png.size(), 33u);
      EXPECT_EQ(png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      // IHDR: width, height, 8-bit, colour type 6 (RGBA).
      EXPECT_EQ(be32(png, 16), static_cast<std::uint32_t>(image.size));
      EXPECT_EQ(be32(png, 20), static_cast<std::uint32_t>(image.size));
      EXPECT_EQ(png[24], 8);
      EXPECT_EQ(png[25], 6);
      got.push_back(image.size);
    }
    EXPECT_EQ(got, sizes);
    EXPECT_EQ(tray_icon(on, false).pngs.size(), sizes.size());
    EXPECT_EQ(tray_icon(on, false).name, "");
    EXPECT_EQ(tray_icon(on, true).name, tray_icon_name(on));
    EXPECT_NE(tray_icon_symbolic_svg(on).find("<svg"), std::string_view::npos);
  }
  for (std::size_t i = 0; i < sizes.size(); ++i)
    EXPECT_NE(tray_icon_images(true)[i].png, tray_icon_images(false)[i].png);
  EXPECT_EQ(tray_icon_name(true), "kestrelon-protected-symbolic");
  EXPECT_EQ(tray_icon_name(false), "kestrelon-not-protected-symbolic");
}

// The symbolic icons land where a host looks them up by name, and a second start
// leaves identical files alone.
TEST(TrayIcons, SymbolicIconsInstalledUnderTheThemePath) {
  TempHome home;
  const std::filesystem::path theme = home.path() / "icons";
  ASSERT_TRUE(install_tray_icon_theme(theme).ok());
  for (bool on : {true, false}) {
    const auto file = theme / "hicolor/scalable/status" / (std::string(tray_icon_name(on)) + ".svg");
    EXPECT_EQ(read_file(file), tray_icon_symbolic_svg(on));
  }
  const auto file = theme / "hicolor/scalable/status/kestrelon-protected-symbolic.svg";
  const auto written = std::filesystem::last_write_time(file);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(install_tray_icon_theme(theme).ok());
  EXPECT_EQ(std::filesystem::last_write_time(file), written);
  // A stale copy is replaced.
  { std::ofstream(file) << "<svg/>"; }
  ASSERT_TRUE(install_tray_icon_theme(theme).ok());
  EXPECT_EQ(read_file(file), tray_icon_symbolic_svg(true));
}

TEST(TrayHealth, FollowsTheHealth) {
  TempHome home;
  TrayAgent agent;
  agent.app.show_health(ProtectionHealth::Protected);  // before build_tray: nothing
  EXPECT_TRUE(tray_changes(home).empty());

  auto tray = agent.build();
  ASSERT_NE(tray, nullptr);
  EXPECT_EQ(agent.app.health_display(), tray);
  agent.app.show_health(ProtectionHealth::Protected);
  agent.app.show_health(ProtectionHealth::Protected);
  agent.app.show_health(ProtectionHealth::Degraded);
  agent.app.show_health(ProtectionHealth::Off);
  std::vector<json> expected = {
      // The first call sets the protected image although the tray was built with it.
      tooltip("Kestrelon Vantle \u2014 Protected"), text("status", "Protection: On"),
      text("toggle", "Turn protection off"), enabled("toggle"), icon(true),
      // The same health again: no new image.
      tooltip("Kestrelon Vantle \u2014 Protected"), text("status", "Protection: On"),
      text("toggle", "Turn protection off"), enabled("toggle"),
      tooltip("Kestrelon Vantle \u2014 Not protecting you"), text("status", "Protection: Not working"),
      text("toggle", "Turn protection on"), enabled("toggle"), icon(false),
      // Off shows the same image as Degraded: not set again.
      tooltip("Kestrelon Vantle \u2014 Off"), text("status", "Protection: Off"), text("toggle", "Turn protection on"),
      enabled("toggle")};
  EXPECT_EQ(tray_changes(home), expected);
}

// build_tray puts the symbolic icons in place and names them in the icon it sends.
TEST(TrayHealth, BuiltWithTheSymbolicIconsInTheDataDirectory) {
  TempHome home;
  TrayAgent agent;
  ASSERT_NE(agent.build(), nullptr);
  json built;
  for (json& r : home.recorded()) {
    if (r["kind"] == "tray" && r.contains("built")) built = r;
  }
  ASSERT_FALSE(built.is_null());
  EXPECT_EQ(built["tooltip"], "Kestrelon Vantle");
  const auto svg = home.data_dir() / "icons/hicolor/scalable/status/kestrelon-protected-symbolic.svg";
  EXPECT_EQ(read_file(svg), tray_icon_symbolic_svg(true));
}

TEST(TrayHealth, ToggleItemUntouchedWhileATrayToggleRuns) {
  TempHome home;
  TrayAgent agent;
  auto tray = agent.build();
  ASSERT_TRUE(tray->claim_toggle());
  EXPECT_FALSE(tray->claim_toggle());
  agent.app.show_health(ProtectionHealth::Degraded);
  std::vector<json> expected = {tooltip("Kestrelon Vantle \u2014 Not protecting you"),
                                text("status", "Protection: Not working"), icon(false)};
  EXPECT_EQ(tray_changes(home), expected);
  EXPECT_EQ(tray->image_shown(), 0);
  tray->release_toggle();
  EXPECT_TRUE(tray->claim_toggle());
}

TEST(TrayHealth, NothingAfterTheIconIsRemoved) {
  TempHome home;
  TrayAgent agent;
  ASSERT_NE(agent.build(), nullptr);
  remove_tray_icon(agent.app);
  EXPECT_EQ(agent.shell->tray(kTrayId), nullptr);
  agent.app.show_health(ProtectionHealth::Protected);
  std::vector<json> changes = tray_changes(home);
  ASSERT_EQ(changes.size(), 1u);  // the removal
  EXPECT_EQ(changes[0].value("removed", false), true);
}

// A tray whose image change for the protected icon is slow (as decoding and handing
// the image to the loop are), long enough for another call to come in meanwhile.
class SlowIconTray : public platform::Tray {
 public:
  Status set_tooltip(std::string_view) override { return {}; }
  Status set_item_text(std::string_view, std::string_view) override { return {}; }
  Status set_item_enabled(std::string_view, bool) override { return {}; }
  Status set_icon(const platform::TrayIcon& icon) override {
    std::unique_lock l(mu_);
    const std::string& png = icon.pngs.back();
    if (png == tray_icon_images(true).back().png) {
      in_slow_ = true;
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::milliseconds(300), [&] { return other_came_; });
    } else {
      other_came_ = true;
      cv_.notify_all();
    }
    last_ = std::string(png);
    return {};
  }
  void wait_until_slow() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return in_slow_; });
  }
  std::string last() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool in_slow_ = false;
  bool other_came_ = false;
  std::string last_;
};

class SlowIconShell : public ForwardingShell {
 public:
  using ForwardingShell::ForwardingShell;
  platform::Tray* tray(std::string_view) override { return &tray_; }
  SlowIconTray tray_;
};

TEST(TrayHealth, TwoRacingCallsLeaveTheImageOfTheLastExchange) {
  TempHome home;
  auto headless = platform::make_headless_shell();
  SlowIconShell shell(*headless);
  Runtime runtime{1, 1};
  App app{shell, runtime};
  Result<std::shared_ptr<AgentTray>> tray = build_tray(app);
  ASSERT_TRUE(tray.ok());
  std::thread first([&] { app.show_health(ProtectionHealth::Protected); });
  shell.tray_.wait_until_slow();
  std::thread second([&] { app.show_health(ProtectionHealth::Off); });
  first.join();
  second.join();
  // The image shown is the one image_shown names: a later Off skips the image change, so
  // a mismatch here would stay for good.
  EXPECT_EQ((*tray)->image_shown(), 0);
  EXPECT_EQ(shell.tray_.last(), tray_icon_images(false).back().png);
}

}  // namespace
}  // namespace kv::shell
