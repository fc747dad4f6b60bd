#include "window_wire.h"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <utility>

namespace kv::platform::wire {
namespace {

json monitor_json(const std::optional<Monitor>& m) {
  if (!m) return nullptr;
  return {{"x", m->position.x},
          {"y", m->position.y},
          {"width", m->size.width},
          {"height", m->size.height},
          {"scale", m->scale_factor}};
}

template <class T>
T number(const json& j, const char* key, T fallback) {
  if (!j.is_object() || !j.contains(key) || !j[key].is_number()) return fallback;
  double v = j[key].get<double>();
  if (!std::isfinite(v) || v < double(std::numeric_limits<T>::lowest()) || v > double(std::numeric_limits<T>::max())) {
    return fallback;
  }
  return static_cast<T>(v);
}

std::optional<Monitor> monitor_of(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Monitor m;
  m.position = {number<std::int32_t>(j, "x", 0), number<std::int32_t>(j, "y", 0)};
  m.size = {number<std::uint32_t>(j, "width", 0), number<std::uint32_t>(j, "height", 0)};
  m.scale_factor = number<double>(j, "scale", 1.0);
  if (!(m.scale_factor > 0)) m.scale_factor = 1.0;
  return m;
}

bool flag(const json& j, const char* key) { return j.contains(key) && j[key].is_boolean() && j[key].get<bool>(); }

// A field that is there has its type; one that is missing keeps its default.
bool absent_or(const json& j, const char* key, bool (json::*is)() const noexcept) {
  auto it = j.find(key);
  return it == j.end() || ((*it).*is)();
}

bool all_absent_or(const json& j, std::initializer_list<const char*> keys, bool (json::*is)() const noexcept) {
  for (const char* key : keys) {
    if (!absent_or(j, key, is)) return false;
  }
  return true;
}

bool monitor_typed(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  return it->is_object() && all_absent_or(*it, {"x", "y", "width", "height", "scale"}, &json::is_number);
}

bool state_typed(const json& j) {
  return all_absent_or(j, {"visible", "focused"}, &json::is_boolean) &&
         all_absent_or(j, {"width", "height", "x", "y", "decoration_width", "decoration_height", "scale"},
                       &json::is_number) &&
         monitor_typed(j, "current") && monitor_typed(j, "primary");
}

const std::string* string_field(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> id_field(const json& j) {
  auto it = j.find("id");
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;  // negative, fractional, too large for a whole number, or not a number
}

std::optional<double> finite_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

std::optional<std::int32_t> int32_field(const json& j, const char* key) {
  std::optional<double> v = finite_field(j, key);
  if (!v || *v != std::trunc(*v) || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace

json state_message(const WindowState& s) {
  return {{"op", "state"},
          {"visible", s.visible},
          {"focused", s.focused},
          {"width", s.width},
          {"height", s.height},
          {"x", s.position.x},
          {"y", s.position.y},
          {"decoration_width", s.decoration.width},
          {"decoration_height", s.decoration.height},
          {"scale", s.scale},
          {"current", monitor_json(s.current)},
          {"primary", monitor_json(s.primary)}};
}

WindowState parse_state(const json& j) {
  WindowState s;
  s.visible = flag(j, "visible");
  s.focused = flag(j, "focused");
  s.width = number<double>(j, "width", 0);
  s.height = number<double>(j, "height", 0);
  s.position = {number<std::int32_t>(j, "x", 0), number<std::int32_t>(j, "y", 0)};
  s.decoration = {number<std::uint32_t>(j, "decoration_width", 0), number<std::uint32_t>(j, "decoration_height", 0)};
  s.scale = number<double>(j, "scale", 1.0);
  if (!(s.scale > 0)) s.scale = 1.0;
  if (j.contains("current")) s.current = monitor_of(j["current"]);
  if (j.contains("primary")) s.primary = monitor_of(j["primary"]);
  return s;
}

json size_message(double width, double height) { return {{"op", "size"}, {"width", width}, {"height", height}}; }

json move_message(PhysicalPosition p) { return {{"op", "move"}, {"x", p.x}, {"y", p.y}}; }

json event_message(std::string_view event, std::string_view payload_json) {
  return {{"op", "event"}, {"event", std::string(event)}, {"payload", std::string(payload_json)}};
}

json reply_message(std::uint64_t id, const Result<json>& answer) {
  if (answer) return {{"op", "reply"}, {"id", id}, {"value", *answer}};
  return {{"op", "reply"}, {"id", id}, {"error", answer.error()}};
}

std::string_view window_event_name(WindowEvent event) {
  switch (event) {
    case WindowEvent::CloseRequested:
      return "close-requested";
    case WindowEvent::Focused:
      return "focused";
    case WindowEvent::Unfocused:
      return "unfocused";
    default:
      return {};
  }
}

std::optional<WindowEvent> window_event_of(std::string_view name) {
  for (WindowEvent e : {WindowEvent::CloseRequested, WindowEvent::Focused, WindowEvent::Unfocused}) {
    if (window_event_name(e) == name) return e;
  }
  return std::nullopt;
}

Result<ProgramLine> read_program_line(const json& line) {
  const std::string* op = line.is_object() ? string_field(line, "op") : nullptr;
  if (!op) return err("a line without an op");
  if (*op == "state") {
    if (!state_typed(line)) return err("a state with a field of another type");
    return ProgramLine(parse_state(line));
  }
  if (*op == "window-event") {
    const std::string* name = string_field(line, "event");
    std::optional<WindowEvent> event = name ? window_event_of(*name) : std::nullopt;
    if (!event) return err("an unknown window event");
    return ProgramLine(*event);
  }
  if (*op == "invoke") {
    std::optional<std::uint64_t> id = id_field(line);
    if (!id) return err("an invoke without a whole-number id");
    const std::string* name = string_field(line, "name");
    if (!name) return err("an invoke without a command name");
    auto args = line.find("args");
    if (args != line.end() && !args->is_object()) return err("an invoke whose args are not an object");
    return ProgramLine(InvokeLine{*id, *name, args != line.end() ? *args : json::object()});
  }
  if (*op == "section") {
    const std::string* section = string_field(line, "section");
    if (!section) return err("a section that is not a text");
    return ProgramLine(SectionLine{*section});
  }
  return err("an unknown op");
}

Result<AgentLine> read_agent_line(const json& line) {
  const std::string* op = line.is_object() ? string_field(line, "op") : nullptr;
  if (!op) return err("a line without an op");
  static constexpr std::pair<std::string_view, WindowOp> kOps[] = {
      {"show", WindowOp::Show}, {"hide", WindowOp::Hide}, {"focus", WindowOp::Focus}, {"unminimize", WindowOp::Unminimize}};
  for (auto [name, window_op] : kOps) {
    if (*op == name) return AgentLine(window_op);
  }
  if (*op == "size") {
    std::optional<double> width = finite_field(line, "width"), height = finite_field(line, "height");
    if (!width || !height) return err("a size without a width and a height");
    return AgentLine(SizeLine{*width, *height});
  }
  if (*op == "move") {
    std::optional<std::int32_t> x = int32_field(line, "x"), y = int32_field(line, "y");
    if (!x || !y) return err("a move without a whole-number x and y");
    return AgentLine(PhysicalPosition{*x, *y});
  }
  if (*op == "event") {
    const std::string *event = string_field(line, "event"), *payload = string_field(line, "payload");
    if (!event || !payload) return err("an event without a name and a payload");
    return AgentLine(EventLine{*event, *payload});
  }
  if (*op == "reply") {
    std::optional<std::uint64_t> id = id_field(line);
    if (!id) return err("a reply without a whole-number id");
    if (auto error = line.find("error"); error != line.end()) {
      if (!error->is_string()) return err("a reply whose error is not a text");
      return AgentLine(ReplyLine{*id, kv::err(error->get<std::string>())});
    }
    auto value = line.find("value");
    return AgentLine(ReplyLine{*id, value != line.end() ? *value : json(nullptr)});
  }
  return err("an unknown op");
}

}  // namespace kv::platform::wire
