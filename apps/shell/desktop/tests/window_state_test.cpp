/*
 * Tests how the main window's geometry is saved and restored: the compact window-state.json format
 * and its strict reader, applying a saved geometry or falling back to the centred 900x640 default
 * with a WARN line, clamping sizes and positions to the monitor, and how close, focus and show
 * events save the file, hide or show the window and notify the page. Each test runs in its own
 * TempHome with a HeadlessAgent, whose shell records page events and whose monitor is 1920x1080.
 * PlacedWindow replaces the headless window so the placement arithmetic can be checked against
 * chosen monitor layouts.
 */
#include "desktop/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kv/platform/headless.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

using namespace testing;
using nlohmann::json;


// Keeps only the event name and payload of each recorded event, so expected lists need not repeat
// the other fields of a record.
std::vector<json> page_events(const TempHome& home) {
  std::vector<json> out;
  for (json& r : home.recorded()) {
    if (r["kind"] == "event") out.push_back(json{{"event", r["event"]}, {"payload", r["payload"]}});
  }
  return out;
}

TEST(GeometryFile, WrittenCompactWithFractionalSizes) {
  // Positions are written as integers and sizes always with a fraction part, so 900 comes out as
  // 900.0.
  EXPECT_EQ(serialize_geometry({510, 220, 900, 640}), R"({"x":510,"y":220,"width":900.0,"height":640.0})");
  // 1370 / 1.5 is printed with the shortest digits that read back to the same double, and the
  // lowest 32-bit int is written as an expression so it stays an int.
  EXPECT_EQ(serialize_geometry({-8, -2147483647 - 1, 1370 / 1.5, 560.5}),
            R"({"x":-8,"y":-2147483648,"width":913.3333333333334,"height":560.5})");
}

// The reader takes an object with members in any order, with surrounding whitespace and extra
// members, or a four-element array. Anything missing, misspelt, repeated, trailing, non-integral,
// wider than 32 bits or of the wrong type is rejected.
TEST(GeometryFile, Reading) {
  struct Case {
    const char* text;
    std::optional<Geometry> expected;
  } cases[] = {
      {R"({"x":1,"y":2,"width":900.0,"height":640.0})", Geometry{1, 2, 900, 640}},
      {R"( {"height":640,"width":900,"y":-2,"x":1,"extra":{"a":[1]}} )", Geometry{1, -2, 900, 640}},
      {"[1,2,900.5,640]\n", Geometry{1, 2, 900.5, 640}},
      {R"({"x":1,"y":2,"width":900.0})", std::nullopt},                               // missing member
      {R"({"x":1,"y":2,"widht":900.0,"height":640.0})", std::nullopt},                // misspelt
      {R"({"x":1,"x":1,"y":2,"width":900.0,"height":640.0})", std::nullopt},          // twice
      {R"({"x":1,"y":2,"width":900.0,"height":640.0} x)", std::nullopt},              // trailing text
      {R"({"x":1.5,"y":2,"width":900.0,"height":640.0})", std::nullopt},              // x not an integer
      {R"({"x":2147483648,"y":2,"width":900.0,"height":640.0})", std::nullopt},       // beyond 32 bits
      {R"({"x":1,"y":2,"width":"900","height":640.0})", std::nullopt},
      {"[1,2,900]", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto g = parse_geometry(c.text);
    // The ok flag is compared on every case; values are compared only when both sides have one.
    EXPECT_EQ(g.ok(), c.expected.has_value()) << c.text;
    if (g && c.expected) {
      EXPECT_EQ(*g, *c.expected) << c.text;
    }
  }
}

TEST(RestoreWindowState, AppliesASavedGeometry) {
  TempHome home;
  HeadlessAgent agent;
  fs::create_directories(home.data_dir());
  write_file(home.data_dir() / "window-state.json", R"({"x":100,"y":50,"width":1000.0,"height":700.0})");
  // Drains earlier log lines so the check below sees only what restore_window_state logged.
  CapturedLog::get().take();
  restore_window_state(agent.app, agent.main());
  EXPECT_TRUE(CapturedLog::get().take().empty());
  EXPECT_EQ(agent.main().inner_size()->width, 1000u);
  EXPECT_EQ(agent.main().inner_size()->height, 700u);
  EXPECT_EQ(agent.main().outer_position()->x, 100);
  EXPECT_EQ(agent.main().outer_position()->y, 50);
}

// Every case ends at the default 900x640 centred on the monitor: x = (1920 - 900) / 2 = 510.
TEST(RestoreWindowState, DefaultGeometryWithTheWarnLines) {
  struct Case {
    const char* text;  // nullptr: no file
    std::vector<std::string> log;
  } cases[] = {
      {nullptr, {}},
      {"", {" WARN quessel_shell_lib::window_state: window-state.json is unreadable; using the default geometry"}},
      {R"({"x":0,"y":0,"width":500.0,"height":640.0})",
       {" WARN quessel_shell_lib::window_state: saved window size is below the minimum; using the default "
        "geometry width=500.0 height=640.0"}},
      {R"({"x":0,"y":0,"width":900.0,"height":559.5})",
       {" WARN quessel_shell_lib::window_state: saved window size is below the minimum; using the default "
        "geometry width=900.0 height=559.5"}},
      {R"({"x":0,"y":0,"width":900.0,"height":640.0} trailing)",
       {" WARN quessel_shell_lib::window_state: window-state.json is unreadable; using the default geometry"}},
  };
  // A fresh home and agent for each case, so no file or window state carries over between cases.
  for (const Case& c : cases) {
    TempHome home;
    HeadlessAgent agent;
    fs::create_directories(home.data_dir());
    if (c.text) write_file(home.data_dir() / "window-state.json", c.text);
    else fs::create_directory(home.data_dir() / "window-state.json");  // cannot be read: no word
    CapturedLog::get().take();
    restore_window_state(agent.app, agent.main());
    EXPECT_EQ(CapturedLog::get().take(), c.log) << (c.text ? c.text : "no file");
    EXPECT_EQ(agent.main().inner_size()->width, 900u);
    EXPECT_EQ(agent.main().inner_size()->height, 640u);
    EXPECT_EQ(agent.main().outer_position()->x, 510);  // centred on the headless monitor
  }
}

// Sizes no desktop has reach the window cut to the (1920x1080 headless) monitor.
TEST(RestoreWindowState, SizesBeyondTheMonitorAreCutToIt) {
  // Width and height are cut independently: 40000 wide becomes 1920 while 700 high is kept, and
  // the array form's 2000.5 high becomes 1080.
  struct Case {
    const char* text;
    unsigned width, height;
  } cases[] = {
      {R"({"x":0,"y":0,"width":40000.0,"height":700.0})", 1920, 700},
      {R"({"x":0,"y":0,"width":1e308,"height":1e308})", 1920, 1080},
      {R"({"x":0,"y":0,"width":5e9,"height":5e9})", 1920, 1080},
      {"[0,0,1000,2000.5]", 1000, 1080},
  };
  for (const Case& c : cases) {
    TempHome home;
    HeadlessAgent agent;
    fs::create_directories(home.data_dir());
    write_file(home.data_dir() / "window-state.json", c.text);
    restore_window_state(agent.app, agent.main());
    EXPECT_EQ(agent.main().inner_size()->width, c.width) << c.text;
    EXPECT_EQ(agent.main().inner_size()->height, c.height) << c.text;
  }
}

// A FIFO in place of the file would block the start until someone writes to it.
TEST(RestoreWindowState, AFifoOrAHugeFileIsTheDefaultGeometryAtOnce) {
  TempHome home;
  HeadlessAgent agent;
  fs::create_directories(home.data_dir());
  // A FIFO opened for reading would wait for a writer, so restore must not block on it.
  ASSERT_EQ(::mkfifo((home.data_dir() / "window-state.json").c_str(), 0600), 0);
  restore_window_state(agent.app, agent.main());
  EXPECT_EQ(agent.main().inner_size()->width, 900u);
  fs::remove(home.data_dir() / "window-state.json");
  // 2 << 20 adds 2 MiB of spaces, and the file is turned down as a whole even though its JSON is
  // valid.
  std::string huge = R"({"x":100,"y":50,"width":1000.0,"height":700.0)" + std::string(2 << 20, ' ') + "}";
  write_file(home.data_dir() / "window-state.json", huge);
  restore_window_state(agent.app, agent.main());
  EXPECT_EQ(agent.main().inner_size()->width, 900u);
  EXPECT_EQ(agent.main().outer_position()->x, 510);
}

TEST(RestoreWindowState, FarOffPositionComesBackEightPixelsInside) {
  TempHome home;
  HeadlessAgent agent;
  fs::create_directories(home.data_dir());
  // -5000 lies far off every edge, so the window comes back to the 8-pixel margin at the top left.
  write_file(home.data_dir() / "window-state.json", R"({"x":-5000,"y":-5000,"width":900.0,"height":640.0})");
  restore_window_state(agent.app, agent.main());
  EXPECT_EQ(agent.main().outer_position()->x, 8);
  EXPECT_EQ(agent.main().outer_position()->y, 8);
}

// A window with a given monitor layout, for the placement arithmetic alone.
class PlacedWindow : public platform::Window {
 public:
  // The test sets these fields directly; moves counts set_position_physical calls, so a case can
  // check that no move was made.
  std::optional<platform::Monitor> current, primary;
  platform::PhysicalSize size{900, 640};
  platform::PhysicalPosition position{0, 0};
  int moves = 0;

  std::string label() const override { return "main"; }
  Status show() override { return {}; }
  Status hide() override { return {}; }
  Status set_focus() override { return {}; }
  Status unminimize() override { return {}; }
  Result<bool> is_focused() override { return false; }
  Result<bool> is_visible() override { return false; }
  Result<platform::PhysicalSize> inner_size() override { return size; }
  Result<platform::PhysicalSize> outer_size() override { return size; }
  Result<platform::PhysicalPosition> outer_position() override { return position; }
  Result<double> scale_factor() override { return 1.0; }
  Result<std::optional<platform::Monitor>> current_monitor() override { return current; }
  Result<std::optional<platform::Monitor>> primary_monitor() override { return primary; }
  Status set_size_logical(double, double) override { return {}; }
  Status set_position_physical(platform::PhysicalPosition p) override {
    position = p;
    ++moves;
    return {};
  }
  Status emit(std::string_view, const platform::json&) override { return {}; }
};

// Each expected position traced: off the right and bottom of the 2560x1440 primary gives 2560 -
// 900 - 8 = 1652 and 1440 - 640 - 8 = 792. On the left monitor x becomes -1920 + 8 = -1912, and y
// = 1080 - 640 - 8 = 432 because 500 + 640 passes its bottom. A window larger than the monitor is
// pinned at 8,8, and with no monitor at all it stays where it is.
TEST(KeepWindowOnScreen, PlacementTable) {
  const platform::Monitor left{{-1920, 0}, {1920, 1080}, 1.0};
  const platform::Monitor primary{{0, 0}, {2560, 1440}, 1.0};
  struct Case {
    const char* what;
    std::optional<platform::Monitor> current, primary;
    platform::PhysicalSize size;
    platform::PhysicalPosition from, to;
    int moves;
  } cases[] = {
      {"inside already", primary, primary, {900, 640}, {100, 100}, {100, 100}, 0},
      {"off the left and top edge", primary, primary, {900, 640}, {-50, -3}, {8, 8}, 1},
      {"off the right and bottom edge", primary, primary, {900, 640}, {2000, 1000}, {1652, 792}, 1},
      {"exactly at the margin", primary, primary, {900, 640}, {1652, 8}, {1652, 8}, 0},
      {"no current monitor: the primary", std::nullopt, primary, {900, 640}, {-5000, -5000}, {8, 8}, 1},
      {"a monitor left of the primary", left, primary, {900, 640}, {-3000, 500}, {-1912, 432}, 1},
      {"wider and taller than the monitor", primary, primary, {3000, 2000}, {500, 500}, {8, 8}, 1},
      {"no monitor at all", std::nullopt, std::nullopt, {900, 640}, {-5000, -5000}, {-5000, -5000}, 0},
  };
  for (const Case& c : cases) {
    PlacedWindow w;
    w.current = c.current;
    w.primary = c.primary;
    w.size = c.size;
    w.position = c.from;
    keep_window_on_screen(w);
    EXPECT_EQ(w.position.x, c.to.x) << c.what;
    EXPECT_EQ(w.position.y, c.to.y) << c.what;
    EXPECT_EQ(w.moves, c.moves) << c.what;
  }
}

// show_main_window with a section emits visibility and navigate first; closing then saves the
// current geometry, hides the window and emits visibility false.
TEST(MainWindowEvents, CloseRequestSavesHidesAndTellsThePage) {
  TempHome home;
  HeadlessAgent agent;
  show_main_window(agent.app, "settings");
  (void)agent.main().set_size_logical(1000, 700);
  (void)agent.main().set_position_physical({40, 30});
  on_main_window_event(agent.app, agent.main(), platform::WindowEvent::CloseRequested);
  EXPECT_EQ(read_file(home.data_dir() / "window-state.json"), R"({"x":40,"y":30,"width":1000.0,"height":700.0})");
  EXPECT_FALSE(*agent.main().is_visible());
  std::vector<json> expected = {
      {{"event", "window-visibility"}, {"payload", true}},
      {{"event", "navigate"}, {"payload", {{"section", "settings"}}}},
      {{"event", "window-visibility"}, {"payload", false}},
  };
  EXPECT_EQ(page_events(home), expected);
}

TEST(MainWindowEvents, FocusLossSavesFocusGainTellsThePage) {
  TempHome home;
  HeadlessAgent agent;
  on_main_window_event(agent.app, agent.main(), platform::WindowEvent::Unfocused);
  // Focus loss saves the default geometry, with y = (1080 - 640) / 2 = 220, and emits no page
  // event; only focus gain tells the page.
  EXPECT_EQ(read_file(home.data_dir() / "window-state.json"), R"({"x":510,"y":220,"width":900.0,"height":640.0})");
  EXPECT_TRUE(page_events(home).empty());
  on_main_window_event(agent.app, agent.main(), platform::WindowEvent::Focused);
  EXPECT_EQ(page_events(home), (std::vector<json>{{{"event", "window-visibility"}, {"payload", true}}}));
  // Below the size floor (a minimised window) nothing is written.
  (void)agent.main().set_size_logical(200, 100);
  (void)agent.main().set_position_physical({1, 1});
  on_main_window_event(agent.app, agent.main(), platform::WindowEvent::Unfocused);
  // The file still holds the earlier geometry, because a size below the floor is not saved.
  EXPECT_EQ(read_file(home.data_dir() / "window-state.json"), R"({"x":510,"y":220,"width":900.0,"height":640.0})");
  struct stat st{};
  ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
  // The data directory is created as owner-only, mode 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A window at 5000,5000 is pulled to the bottom-right margin of the 1920x1080 monitor before it is
// shown and focused.
TEST(ShowMainWindow, PullsTheWindowOnScreenAndShowsIt) {
  TempHome home;
  HeadlessAgent agent;
  (void)agent.main().set_position_physical({5000, 5000});
  show_main_window(agent.app);
  EXPECT_TRUE(*agent.main().is_visible());
  EXPECT_TRUE(*agent.main().is_focused());
  EXPECT_EQ(agent.main().outer_position()->x, 1920 - 900 - 8);
  EXPECT_EQ(agent.main().outer_position()->y, 1080 - 640 - 8);
  EXPECT_EQ(page_events(home), (std::vector<json>{{{"event", "window-visibility"}, {"payload", true}}}));
}

}  // namespace
}  // namespace kv::shell
