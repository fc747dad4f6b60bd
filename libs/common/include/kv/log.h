// The agent's one structured logging facility. Every module logs through it with a
// level, a target ("quessel_shell_lib::<module>", "quessel_fleet"), a short message and
// named fields. The backend (sinks, filter, writer thread) is set up by init_logging in
// the shell; until then, and in tools and tests, lines go to standard error.
//
// Field forms follow the line format: str() writes a quoted text (version="0.8.2"),
// display() writes the value as it displays (dir=/home/ann/.kestrelon/logs).
// Never pass a device key, an enrolment token or a URL's user information (the line
// format drops the user information of any URL it finds, as a last guard).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>

namespace kv::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Field {
  std::string_view name;
  std::string value;
  bool quoted = false;
};

inline Field str(std::string_view name, std::string_view v) { return {name, std::string(v), true}; }
inline Field display(std::string_view name, std::string_view v) { return {name, std::string(v), false}; }
template <class N, class = std::enable_if_t<std::is_arithmetic_v<N>>>
inline Field num(std::string_view name, N v) {
  if constexpr (std::is_same_v<N, bool>) return {name, v ? "true" : "false", false};
  else return {name, std::to_string(v), false};
}

// Formats one line: "<UTC time> <LEVEL> <target>: <message> name=value ...", without
// a line end. Exposed for the backend and its tests.
std::string format_line(std::int64_t unix_micros, Level level, std::string_view target,
                        std::string_view message, std::initializer_list<Field> fields);

// A text in double quotes with the escapes of a quoted field (quotes, backslashes, line
// ends, tabs; other control characters as code points): also the debugging form of a
// text in messages such as a panic's or an update outcome's.
std::string quoted(std::string_view text);

// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Error, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Warn, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Info, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
  write(Level::Debug, t, m, f);
}

// The backend: receives every line that passed the filter, already formatted.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void accept(Level level, std::string line) = 0;
  virtual void flush() = 0;
};

// Installs the process's sink and filter once; a later install is dropped silently
// (returns false). `filter` uses the directive syntax "info,quessel=debug".
bool install(Sink* sink, std::string_view filter);

// Parses a filter directive; false when it does not parse.
bool valid_filter(std::string_view filter);

// Drains what is queued; called on every exit path.
void flush();

}  // namespace kv::log
