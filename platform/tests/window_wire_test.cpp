/*
 * Tests the JSON lines between the window program and the agent. The program's state_message must
 * read back unchanged through parse_state, and parse_state keeps a field's default when its value
 * has the wrong kind or range. The strict readers behave differently: read_program_line on the
 * agent's side and read_agent_line on the program's side refuse a whole line when any field has
 * the wrong kind. Each writer's output must pass its reader, and retry_delay's schedule is checked
 * at the end.
 */
#include "window_wire.h"

#include <gtest/gtest.h>

#include "backoff.h"

namespace kv::platform::wire {
namespace {

// Every field away from its default, each with a value of its own.
WindowState every_field_set() {
  WindowState s;
  s.visible = true;
  s.focused = true;
  // A width that needs every digit of a double: the exact comparisons below fail if the message
  // rounds it.
  s.width = 913.3333333333334;
  s.height = 640.5;
  s.position = {-1920, 24};
  s.decoration = {2, 37};
  s.scale = 1.25;
  s.current = Monitor{{-1920, -8}, {1920, 1080}, 2.0};
  s.primary = Monitor{{3, 5}, {2560, 1440}, 1.5};
  return s;
}

// Presence is asserted first, so the field checks never dereference an empty optional; which names
// the monitor in a failure.
void expect_same_monitor(const std::optional<Monitor>& got, const std::optional<Monitor>& want, const char* which) {
  ASSERT_EQ(got.has_value(), want.has_value()) << which;
  if (!want) return;
  EXPECT_EQ(got->position.x, want->position.x) << which;
  EXPECT_EQ(got->position.y, want->position.y) << which;
  EXPECT_EQ(got->size.width, want->size.width) << which;
  EXPECT_EQ(got->size.height, want->size.height) << which;
  EXPECT_EQ(got->scale_factor, want->scale_factor) << which;
}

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
  // primary was never set, so it must stay absent and not come back as a default monitor.
  EXPECT_FALSE(back.primary);

  const WindowState full = every_field_set();
  back = parse_state(state_message(full));
  EXPECT_EQ(back.visible, full.visible);
  EXPECT_EQ(back.focused, full.focused);
  EXPECT_EQ(back.width, full.width);
  EXPECT_EQ(back.height, full.height);
  EXPECT_EQ(back.position.x, full.position.x);
  EXPECT_EQ(back.position.y, full.position.y);
  EXPECT_EQ(back.decoration.width, full.decoration.width);
  EXPECT_EQ(back.decoration.height, full.decoration.height);
  EXPECT_EQ(back.scale, full.scale);
  expect_same_monitor(back.current, full.current, "current");
  expect_same_monitor(back.primary, full.primary, "primary");
}

// Each message sets only some fields, and a field keeps its default unless its value fits. Scale
// must be a positive number, so 0, -2 and "2" leave 1.0. 1e12 is beyond int32 and leaves x at 0.
// -1 leaves the unsigned width at 0 while x = -5 is read. 4294967295.0, the largest uint32, is
// read even though it is written as a double.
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
    // visible is never a bool in these messages, so it stays false; in the last case it is the
    // number 1.
    EXPECT_FALSE(s.visible) << c.message.dump();
  }
  // A monitor object is kept even when its own scale is bad, and that scale falls back to 1.0. A
  // string where a monitor belongs gives none.
  WindowState odd = parse_state(json{{"current", {{"scale", 0}}}, {"primary", "none"}});
  ASSERT_TRUE(odd.current);
  EXPECT_EQ(odd.current->scale_factor, 1.0);
  EXPECT_FALSE(odd.primary);
}

TEST(WindowWire, WindowEventsByName) {
  for (WindowEvent e : {WindowEvent::CloseRequested, WindowEvent::Focused, WindowEvent::Unfocused}) {
    // Each event the program sends maps to a name and back to itself.
    EXPECT_EQ(window_event_of(window_event_name(e)), e);
  }
  // Events the program never sends have no name and no name maps to them.
  EXPECT_EQ(window_event_name(WindowEvent::Opened), "");
  EXPECT_EQ(window_event_of(""), std::nullopt);
  EXPECT_EQ(window_event_of("opened"), std::nullopt);
}

TEST(WindowWire, RepliesCarryTheValueOrTheError) {
  // A value goes under "value" and an error's text under "error", beside op and the call's id.
  EXPECT_EQ(reply_message(7, json{{"ok", true}}), (json{{"op", "reply"}, {"id", 7}, {"value", {{"ok", true}}}}));
  EXPECT_EQ(reply_message(8, Result<json>(err("Command x not found"))),
            (json{{"op", "reply"}, {"id", 8}, {"error", "Command x not found"}}));
}

// op must be a string that names a known line. State fields keep their kinds, and monitors may be
// null. An event must be a known name. Invoke ids must be integers from 0 to 18446744073709551615,
// so 1.0, 1.5, 1e30, -1 and "1" fail. args may be left out, but null, numbers and arrays are
// refused.
TEST(WindowWire, TheAgentReadsEachFieldOfAProgramLineWithItsType) {
  struct Case {
    const char* line;
    bool read;
  } cases[] = {
      {R"({"op":"state"})", true},
      {R"({"op":"state","visible":true,"width":900,"current":null,"primary":{"x":0,"scale":2}})", true},
      {R"({"op":"state","visible":"yes"})", false},
      {R"({"op":"state","width":"wide"})", false},
      {R"({"op":"state","current":5})", false},
      {R"({"op":"state","primary":{"scale":"2"}})", false},
      {R"({"op":5})", false},
      {R"({"op":null})", false},
      {R"({})", false},
      {R"({"op":"no-such-op"})", false},
      {R"({"op":"window-event","event":"focused"})", true},
      {R"({"op":"window-event","event":5})", false},
      {R"({"op":"window-event","event":"opened"})", false},
      {R"({"op":"invoke","id":1,"name":"state"})", true},
      {R"({"op":"invoke","id":0,"name":"state","args":{}})", true},
      {R"({"op":"invoke","id":18446744073709551615,"name":"state"})", true},
      {R"({"op":"invoke","id":1,"name":5})", false},
      {R"({"op":"invoke","id":"1","name":"state"})", false},
      {R"({"op":"invoke","id":-1,"name":"state"})", false},
      {R"({"op":"invoke","id":1.5,"name":"state"})", false},
      {R"({"op":"invoke","id":1e30,"name":"state"})", false},
      {R"({"op":"invoke","id":1.0,"name":"state"})", false},
      {R"({"op":"invoke","name":"state"})", false},
      {R"({"op":"invoke","id":1,"name":"state","args":5})", false},
      {R"({"op":"invoke","id":1,"name":"state","args":null})", false},
      {R"({"op":"invoke","id":1,"name":"state","args":[1]})", false},
      {R"({"op":"section","section":"activity"})", true},
      {R"({"op":"section","section":5})", false},
      {R"({"op":"section"})", false},
  };
  for (const auto& c : cases) {
    Result<ProgramLine> line = read_program_line(json::parse(c.line));
    EXPECT_EQ(line.ok(), c.read) << c.line;
    if (!line) {
      EXPECT_FALSE(line.error().empty()) << c.line;
    }
  }
  Result<ProgramLine> invoke = read_program_line(json::parse(R"({"op":"invoke","id":7,"name":"list_tools"})"));
  ASSERT_TRUE(invoke);
  auto* call = std::get_if<InvokeLine>(&*invoke);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->name, "list_tools");
  // A missing args reads as an empty object.
  EXPECT_EQ(call->args, json::object());
  EXPECT_FALSE(read_program_line(json::array()));
}

// op names are case-sensitive. size takes any numbers, but move takes only integers that fit in
// int32. An event's payload is JSON text carried as a string. A reply may have neither value nor
// error, but an error must be a string.
TEST(WindowWire, TheProgramReadsEachFieldOfAnAgentLineWithItsType) {
  struct Case {
    const char* line;
    bool read;
  } cases[] = {
      {R"({"op":"show"})", true},
      {R"({"op":"unminimize"})", true},
      {R"({"op":"Show"})", false},
      {R"({"op":1})", false},
      {R"({"op":"size","width":900,"height":640.5})", true},
      {R"({"op":"size","width":"900","height":640})", false},
      {R"({"op":"size","width":900})", false},
      {R"({"op":"move","x":-1920,"y":24})", true},
      {R"({"op":"move","x":1.5,"y":24})", false},
      {R"({"op":"move","x":1e12,"y":24})", false},
      {R"({"op":"move","x":null,"y":24})", false},
      {R"({"op":"event","event":"navigate","payload":"{}"})", true},
      {R"({"op":"event","event":"navigate","payload":{}})", false},
      {R"({"op":"event","payload":"{}"})", false},
      {R"({"op":"reply","id":3,"value":{"ok":true}})", true},
      {R"({"op":"reply","id":3})", true},
      {R"({"op":"reply","id":3,"error":"Command x not found"})", true},
      {R"({"op":"reply","id":3,"error":5})", false},
      {R"({"op":"reply","id":-3,"value":1})", false},
      {R"({"op":"reply","id":"3","value":1})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_agent_line(json::parse(c.line)).ok(), c.read) << c.line;
  }
  // What the agent writes, the program reads back as it was meant.
  Result<AgentLine> reply = read_agent_line(reply_message(8, Result<json>(err("busy"))));
  ASSERT_TRUE(reply);
  auto* r = std::get_if<ReplyLine>(&*reply);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 8u);
  ASSERT_FALSE(r->answer);
  EXPECT_EQ(r->answer.error(), "busy");
  Result<AgentLine> move = read_agent_line(move_message({-1920, 24}));
  ASSERT_TRUE(move);
  EXPECT_EQ(std::get<PhysicalPosition>(*move).x, -1920);
  Result<AgentLine> size = read_agent_line(size_message(913.5, 640));
  ASSERT_TRUE(size);
  EXPECT_EQ(std::get<SizeLine>(*size).width, 913.5);
}

// Each field of a state, and each field of its monitors, swapped in turn for a value of
// another kind: the agent drops every such line. The fields come from what the program
// writes, so a field added to the line is tried without being named here.
TEST(WindowWire, TheAgentDropsAStateWithAnyFieldOfAnotherKind) {
  const json sent = state_message(every_field_set());
  ASSERT_TRUE(read_program_line(sent)) << sent.dump();
  // One value of each JSON kind: bool, integer, float, string, null, array and object.
  const json others[] = {true, 7, 1.5, "1", nullptr, json::array(), json::object()};
  auto wrong_for = [](const json& value, const json& other) {
    // Integer and float count as one kind here, so only non-numbers replace a number.
    if (value.is_number()) return !other.is_number();
    // A monitor may also be null: the window is on none (yet).
    if (value.is_object() && other.is_null()) return false;
    return value.type() != other.type();
  };
  auto expect_dropped = [](const json& line) { EXPECT_FALSE(read_program_line(line)) << line.dump(); };
  for (const auto& [key, value] : sent.items()) {
    // op picks the kind of line, so it is not swapped.
    if (key == "op") continue;
    for (const json& other : others) {
      if (!wrong_for(value, other)) continue;
      json line = sent;
      line[key] = other;
      expect_dropped(line);
    }
    // Only the monitors are objects; their inner fields are swapped one at a time, with the rest
    // kept as sent.
    if (!value.is_object()) continue;
    for (const auto& [inner, inner_value] : value.items()) {
      for (const json& other : others) {
        if (!wrong_for(inner_value, other)) continue;
        json line = sent;
        line[key][inner] = other;
        expect_dropped(line);
      }
    }
  }
}

TEST(RetryDelay, AtOnceThenDoublingUpToAMinute) {
  using std::chrono::milliseconds;
  // Attempt 0 retries at once, and attempt n from 1 waits 1000 × 2^(n-1) ms, capped at 60000.
  // Attempt 6 gives 32000; attempt 7 would give 64000 and gets 60000.
  const long expected[] = {0, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
  for (unsigned attempt = 0; attempt < std::size(expected); ++attempt) {
    EXPECT_EQ(kv::platform::retry_delay(attempt).count(), expected[attempt]) << attempt;
  }
  // A very large attempt still gives the cap.
  EXPECT_EQ(kv::platform::retry_delay(1000).count(), 60000);
  // The second argument replaces the 1000 ms base: attempt 3 gives 5 × 2^2 = 20 ms.
  EXPECT_EQ(kv::platform::retry_delay(3, milliseconds(5)).count(), 20);
}

}  // namespace
}  // namespace kv::platform::wire
