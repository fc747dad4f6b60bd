#include "window_wire.h"

#include <cmath>
#include <limits>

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

}  // namespace kv::platform::wire
