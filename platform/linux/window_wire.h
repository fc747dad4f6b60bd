// The lines the agent and its window program exchange (line_link.h), one JSON object
// each, named by "op":
//   agent -> program: show, hide, focus, unminimize, size {width, height} (logical),
//     move {x, y} (physical), event {event, payload (the JSON text for the page)},
//     reply {id, value | error}
//   program -> agent: state (below; the first one says the window exists), window-event
//     {event: close-requested | focused | unfocused}, invoke {id, name, args},
//     section {section} (the page's section whenever it changes, and as the window is hidden)
// Pure: both sides build and read them here. Each side reads a line with the type of
// every field; a line that does not read is dropped whole, as one that is not JSON is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kv/platform/shell.h"

namespace kv::platform::wire {

struct WindowState {
  bool visible = false;
  bool focused = false;
  double width = 0, height = 0;  // logical inner size
  PhysicalPosition position;      // outer, physical
  PhysicalSize decoration;        // outer minus inner, physical
  double scale = 1.0;
  std::optional<Monitor> current, primary;
};

json state_message(const WindowState& state);
// Fields that are missing or of the wrong kind keep their defaults.
WindowState parse_state(const json& message);

json size_message(double width, double height);
json move_message(PhysicalPosition position);
json event_message(std::string_view event, std::string_view payload_json);
json reply_message(std::uint64_t id, const Result<json>& answer);

std::string_view window_event_name(WindowEvent event);  // empty for events not sent
std::optional<WindowEvent> window_event_of(std::string_view name);

// program -> agent, as read by the agent.
struct InvokeLine {
  std::uint64_t id = 0;
  std::string name;
  json args;  // an object; {} when the line has none
};
struct SectionLine {
  std::string section;
};
using ProgramLine = std::variant<WindowState, WindowEvent, InvokeLine, SectionLine>;
// The error says why the line is dropped (for the log): an unknown op, or a field that is
// missing or of another type. An invoke's id is a whole number from 0 up, as the program
// counts them, so no reply can go to an id it never used.
Result<ProgramLine> read_program_line(const json& line);

// agent -> program, as read by the program.
enum class WindowOp { Show, Hide, Focus, Unminimize };
struct SizeLine {
  double width = 0, height = 0;
};
struct EventLine {
  std::string event;
  std::string payload;  // JSON text
};
struct ReplyLine {
  std::uint64_t id = 0;
  Result<json> answer = json(nullptr);
};
using AgentLine = std::variant<WindowOp, SizeLine, PhysicalPosition, EventLine, ReplyLine>;
Result<AgentLine> read_agent_line(const json& line);

}  // namespace kv::platform::wire
