/*
 * Builds and reads the JSON lines that pass between the agent and its window program. The fields
 * of a window state and of a monitor are each listed once, in tables that map a key to a pointer
 * into the struct. written, of_its_kind and read_into pick their behaviour from that pointer's
 * type through a variant, so writing, kind-checking and reading all share one list.
 * read_program_line checks the kind of every state field that is present before parse_state copies
 * any value, so one mistyped field drops the whole line. The other ops read their fields through
 * small helpers that yield null or nullopt when a field is missing or of the wrong kind.
 */
#include "window_wire.h"

#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

namespace kv::platform::wire {
namespace {

// A state line's fields, each once: the writer, the reader and the check of each field's
// kind all walk these tables, so no field is written without its kind being checked.
// A field names where its value lives; that place's type is the field's kind.
using Slot = std::variant<bool*, double*, std::int32_t*, std::uint32_t*, std::optional<Monitor>*>;

template <class T>
struct Field {
  const char* name;
  // Returns where this field lives inside the given T, and the pointer's type is the field's kind;
  // it is called on a real value or on a scratch one.
  Slot (*slot)(T&);
};

// A monitor's keys as they appear inside a state line's current and primary objects.
constexpr Field<Monitor> kMonitorFields[] = {
    {"x", [](Monitor& m) -> Slot { return &m.position.x; }},
    {"y", [](Monitor& m) -> Slot { return &m.position.y; }},
    {"width", [](Monitor& m) -> Slot { return &m.size.width; }},
    {"height", [](Monitor& m) -> Slot { return &m.size.height; }},
    {"scale", [](Monitor& m) -> Slot { return &m.scale_factor; }},
};

constexpr Field<WindowState> kStateFields[] = {
    {"visible", [](WindowState& s) -> Slot { return &s.visible; }},
    {"focused", [](WindowState& s) -> Slot { return &s.focused; }},
    {"width", [](WindowState& s) -> Slot { return &s.width; }},
    {"height", [](WindowState& s) -> Slot { return &s.height; }},
    {"x", [](WindowState& s) -> Slot { return &s.position.x; }},
    {"y", [](WindowState& s) -> Slot { return &s.position.y; }},
    {"decoration_width", [](WindowState& s) -> Slot { return &s.decoration.width; }},
    {"decoration_height", [](WindowState& s) -> Slot { return &s.decoration.height; }},
    {"scale", [](WindowState& s) -> Slot { return &s.scale; }},
    {"current", [](WindowState& s) -> Slot { return &s.current; }},
    {"primary", [](WindowState& s) -> Slot { return &s.primary; }},
};

// Marks the one kind of place that holds a nested object instead of a scalar.
template <class V>
constexpr bool kIsMonitor = std::is_same_v<V, std::optional<Monitor>>;

// A number that the place's type holds: finite and in range (whole-number places take
// its whole part).
template <class V>
std::optional<V> number_of(const json& j) {
  if (!j.is_number()) return std::nullopt;
  double v = j.get<double>();
  // The range is checked in double before the cast, because converting an out-of-range double to
  // an integer is undefined. For example int32 3.7 gives 3, int32 1e10 is refused, and uint32 -1
  // is refused because lowest() is 0.
  if (!std::isfinite(v) || v < double(std::numeric_limits<V>::lowest()) || v > double(std::numeric_limits<V>::max())) {
    return std::nullopt;
  }
  return static_cast<V>(v);
}

// A scale that is not above zero would divide by zero or flip the window: the default's.
void sane_scale(double& scale) {
  // The test is negated so that NaN, which fails every comparison, also gets 1.0.
  if (!(scale > 0)) scale = 1.0;
}

// These are declared ahead because the templates below and these visitors call one another
// recursively, for example written calls write_fields for a monitor.
json written(Slot slot);
bool of_its_kind(Slot slot, const json& value);
void read_into(Slot slot, const json& value);

template <class T, std::size_t N>
void write_fields(T value, const Field<T> (&fields)[N], json& out) {
  // T is taken by copy because slot needs a non-const reference; the copy is only read.
  for (const Field<T>& f : fields) out[f.name] = written(f.slot(value));
}

// A field that is there has its kind; one that is missing keeps its default.
template <class T, std::size_t N>
bool fields_of_their_kind(const json& j, const Field<T> (&fields)[N]) {
  // scratch only lets slot yield a pointer whose type names the field's kind; its values are never
  // read.
  T scratch{};
  for (const Field<T>& f : fields) {
    auto it = j.find(f.name);
    if (it != j.end() && !of_its_kind(f.slot(scratch), *it)) return false;
  }
  return true;
}

template <class T, std::size_t N>
T read_fields(const json& j, const Field<T> (&fields)[N]) {
  T value{};
  // A non-object gives all defaults instead of an error; a caller that must refuse such input
  // checks kinds first.
  if (!j.is_object()) return value;
  for (const Field<T>& f : fields) {
    if (auto it = j.find(f.name); it != j.end()) read_into(f.slot(value), *it);
  }
  return value;
}

json written(Slot slot) {
  return std::visit(
      [](auto* place) -> json {
        using V = std::remove_pointer_t<decltype(place)>;
        if constexpr (kIsMonitor<V>) {
          // An absent monitor is written as null, and of_its_kind and read_into take null back as
          // absent.
          if (!*place) return nullptr;
          json m = json::object();
          write_fields(**place, kMonitorFields, m);
          return m;
        } else {
          return *place;
        }
      },
      slot);
}

bool of_its_kind(Slot slot, const json& value) {
  return std::visit(
      [&](auto* place) {
        using V = std::remove_pointer_t<decltype(place)>;
        if constexpr (std::is_same_v<V, bool>) {
          return value.is_boolean();
        } else if constexpr (kIsMonitor<V>) {
          // The monitor's own fields are checked recursively, so a bad nested field fails the
          // whole line.
          return value.is_null() || (value.is_object() && fields_of_their_kind(value, kMonitorFields));
        } else {
          // Integer places accept any number here. A fraction is truncated later, and a value
          // number_of refuses (x: 1e20, say) keeps the default in read_into.
          return value.is_number();
        }
      },
      slot);
}

// Keeps the default when the value is not of the place's kind or out of its range.
void read_into(Slot slot, const json& value) {
  std::visit(
      [&](auto* place) {
        using V = std::remove_pointer_t<decltype(place)>;
        if constexpr (std::is_same_v<V, bool>) {
          if (value.is_boolean()) *place = value.get<bool>();
        } else if constexpr (kIsMonitor<V>) {
          *place = std::nullopt;
          if (value.is_object()) {
            Monitor m = read_fields(value, kMonitorFields);
            // Monitor scales are sanitized here; the window's own scale is sanitized in
            // parse_state.
            sane_scale(m.scale_factor);
            *place = m;
          }
        } else if (std::optional<V> n = number_of<V>(value)) {
          *place = *n;
        }
      },
      slot);
}

const std::string* string_field(const json& j, const char* key) {
  auto it = j.find(key);
  // The pointer points into j and is valid only while j lives unchanged.
  return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> id_field(const json& j) {
  auto it = j.find("id");
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Built json may hold a non-negative signed integer. A value stored as floating point, even 2.0,
  // fails both tests and is refused.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;  // negative, fractional, too large for a whole number, or not a number
}

std::optional<double> finite_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  double v = it->get<double>();
  // An infinite or NaN value counts as missing.
  return std::isfinite(v) ? std::optional(v) : std::nullopt;
}

std::optional<std::int32_t> int32_field(const json& j, const char* key) {
  std::optional<double> v = finite_field(j, key);
  // Example: 3.0 gives 3, 3.5 is refused as not whole, and 3e9 is refused as above the int32
  // maximum.
  if (!v || *v != std::trunc(*v) || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

}  // namespace

json state_message(const WindowState& s) {
  // The state fields go at the top level next to op, not under a nested key.
  json j = {{"op", "state"}};
  write_fields(s, kStateFields, j);
  return j;
}

WindowState parse_state(const json& j) {
  // There is no kind check here, so a mistyped field quietly keeps its default; read_program_line
  // calls fields_of_their_kind first so that it can refuse such a line.
  WindowState s = read_fields(j, kStateFields);
  sane_scale(s.scale);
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
    // Other events get an empty name. window_event_of only tries the three named events, so no
    // name maps back to an unsent event.
    default:
      return {};
  }
}

std::optional<WindowEvent> window_event_of(std::string_view name) {
  // The reverse lookup goes through the same switch, so the two directions cannot disagree.
  for (WindowEvent e : {WindowEvent::CloseRequested, WindowEvent::Focused, WindowEvent::Unfocused}) {
    if (window_event_name(e) == name) return e;
  }
  return std::nullopt;
}

Result<ProgramLine> read_program_line(const json& line) {
  // A non-object line, or one whose op is missing or not a string, is refused before any op is
  // compared.
  const std::string* op = line.is_object() ? string_field(line, "op") : nullptr;
  if (!op) return err("a line without an op");
  if (*op == "state") {
    if (!fields_of_their_kind(line, kStateFields)) return err("a state with a field of another type");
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
    // Missing args become {}; args that are present but not an object refuse the line.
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
  // These four ops carry no fields, so any extra keys on them are ignored.
  static constexpr std::pair<std::string_view, WindowOp> kOps[] = {
      {"show", WindowOp::Show}, {"hide", WindowOp::Hide}, {"focus", WindowOp::Focus}, {"unminimize", WindowOp::Unminimize}};
  for (auto [name, window_op] : kOps) {
    if (*op == name) return AgentLine(window_op);
  }
  if (*op == "size") {
    // Any finite width and height are taken, with no check for sign or zero.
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
    // When error is present it wins and any value is ignored. A reply with neither key, such as
    // {"op":"reply","id":3}, carries a null value.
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
