#include "window_wire.h"

#include <gtest/gtest.h>

namespace kv::platform::wire {
namespace {

TEST(WindowWire, StateComesBackAsItWasSent) {
  WindowState s;
  s.visible = true;
  s.focused = true;
  s.width = 913.3333333333334;
  s.height = 640;
  s.position = {-1920, 24};
  s.decoration = {2, 37};
  s.scale = 2;
  s.current = Monitor{{-1920, 0}, {1920, 1080}, 1.0};
  WindowState back = parse_state(state_message(s));
  EXPECT_EQ(back.visible, true);
  EXPECT_EQ(back.focused, true);
  EXPECT_EQ(back.width, s.width);
  EXPECT_EQ(back.height, 640);
  EXPECT_EQ(back.position.x, -1920);
  EXPECT_EQ(back.position.y, 24);
  EXPECT_EQ(back.decoration.height, 37u);
  EXPECT_EQ(back.scale, 2);
  ASSERT_TRUE(back.current);
  EXPECT_EQ(back.current->position.x, -1920);
  EXPECT_EQ(back.current->size.width, 1920u);
  EXPECT_FALSE(back.primary);
}

TEST(WindowWire, FieldsOfTheWrongKindOrRangeKeepTheirDefaults) {
  struct Case {
    json message;
    double scale;
    std::int32_t x;
    std::uint32_t decoration_width;
  } cases[] = {
      {json{{"scale", 0}}, 1.0, 0, 0},
      {json{{"scale", -2}}, 1.0, 0, 0},
      {json{{"scale", "2"}}, 1.0, 0, 0},
      {json{{"x", 1e12}}, 1.0, 0, 0},
      {json{{"x", -5}, {"decoration_width", -1}}, 1.0, -5, 0},
      {json{{"visible", 1}, {"decoration_width", 4294967295.0}}, 1.0, 0, 4294967295u},
  };
  for (const auto& c : cases) {
    WindowState s = parse_state(c.message);
    EXPECT_EQ(s.scale, c.scale) << c.message.dump();
    EXPECT_EQ(s.position.x, c.x) << c.message.dump();
    EXPECT_EQ(s.decoration.width, c.decoration_width) << c.message.dump();
    EXPECT_FALSE(s.visible) << c.message.dump();
  }
  WindowState odd = parse_state(json{{"current", {{"scale", 0}}}, {"primary", "none"}});
  ASSERT_TRUE(odd.current);
  EXPECT_EQ(odd.current->scale_factor, 1.0);
  EXPECT_FALSE(odd.primary);
}

TEST(WindowWire, WindowEventsByName) {
  for (WindowEvent e : {WindowEvent::CloseRequested, WindowEvent::Focused, WindowEvent::Unfocused}) {
    EXPECT_EQ(window_event_of(window_event_name(e)), e);
  }
  // Events the program never sends have no name and no name maps to them.
  EXPECT_EQ(window_event_name(WindowEvent::Opened), "");
  EXPECT_EQ(window_event_of(""), std::nullopt);
  EXPECT_EQ(window_event_of("opened"), std::nullopt);
}

TEST(WindowWire, RepliesCarryTheValueOrTheError) {
  EXPECT_EQ(reply_message(7, json{{"ok", true}}), (json{{"op", "reply"}, {"id", 7}, {"value", {{"ok", true}}}}));
  EXPECT_EQ(reply_message(8, Result<json>(err("Command x not found"))),
            (json{{"op", "reply"}, {"id", 8}, {"error", "Command x not found"}}));
}

}  // namespace
}  // namespace kv::platform::wire
