#include "kv/log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kv::log {
namespace {

struct Directive {
  std::string prefix;  // empty: every target
  Level level;
};

std::optional<Level> parse_level(std::string_view s) {
  std::string l;
  for (char c : s) l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  // Numeric levels as the usual directive syntax takes them: 1 error ... 5 trace.
  if (l.size() == 1 && l[0] >= '1' && l[0] <= '5') return static_cast<Level>(l[0] - '0');
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "info,quessel=debug": a bare level sets the default; target=level applies to every
// target that begins with target; "off" silences.
std::optional<std::vector<Directive>> parse_filter(std::string_view filter) {
  std::vector<Directive> out;
  while (true) {
    auto comma = filter.find(',');
    std::string_view part = trim(filter.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      std::string_view name = eq == std::string_view::npos ? std::string_view{} : trim(part.substr(0, eq));
      std::string_view lvl = eq == std::string_view::npos ? part : trim(part.substr(eq + 1));
      std::optional<Level> level;
      std::string lower;
      for (char c : lvl) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "off" || lower == "0") level = static_cast<Level>(0);
      else level = parse_level(lvl);
      if (!level) {
        // "target" alone enables every level for it.
        if (eq != std::string_view::npos) return std::nullopt;
        bool ident = !part.empty();
        for (char c : part) ident = ident && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':');
        if (!ident) return std::nullopt;
        out.push_back({std::string(part), Level::Trace});
      } else {
        out.push_back({std::string(name), *level});
      }
    }
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

struct State {
  std::mutex mu;
  Sink* sink = nullptr;
  std::vector<Directive> directives{{"", Level::Info}, {"quessel", Level::Debug}};
  bool installed = false;
};

State& state() {
  // Never destroyed: a background thread (the activity summary's save) may still log
  // while the process's statics are torn down at exit.
  static State* s = new State;
  return *s;
}

std::atomic<bool> g_installed{false};

// A control character written as a code point, so that outside text (a child's error
// output, a file name) can neither split a log line nor recolour a terminal.
bool append_escaped_control(std::string& out, char c) {
  switch (c) {
    case '\n': out += "\\n"; return true;
    case '\r': out += "\\r"; return true;
    default:
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        return true;
      }
      if (c == 0x7f) {
        out += "\\u{7f}";
        return true;
      }
      return false;
  }
}

// A display field is written as it displays, only its control characters escaped.
void append_display(std::string& out, std::string_view v) {
  for (char c : v) {
    if (!append_escaped_control(out, c)) out += c;
  }
}

void append_quoted(std::string& out, std::string_view v) {
  out += '"';
  for (char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters (an escape sequence in outside text) are written as
        // code points, so a log line can neither be split nor recoloured.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        else out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

namespace {

const char* level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

// Drops the user information of every URL in `text` ("https://ann:pw@host/" becomes
// "https://host/"): a credential in a URL must never reach the log, whichever module
// logs it.
std::string without_url_userinfo(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    std::size_t authority = scheme_end + 3;
    std::size_t end = authority;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && text[end] != '"' &&
           !std::isspace(static_cast<unsigned char>(text[end]))) {
      ++end;
    }
    std::size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(pos, authority - pos));
    pos = at == std::string_view::npos ? authority : authority + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string format_line(std::int64_t unix_micros, Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
  std::time_t secs = static_cast<std::time_t>(unix_micros / 1000000);
  long micros = static_cast<long>(unix_micros % 1000000);
  if (micros < 0) {
    micros += 1000000;
    secs -= 1;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {:>5} {}: {}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros,
                                level_name(level), target, message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (f.quoted) append_quoted(out, f.value);
    else append_display(out, f.value);
  }
  if (out.find("://") != std::string::npos) out = without_url_userinfo(out);
  return out;
}

bool valid_filter(std::string_view filter) { return parse_filter(filter).has_value(); }

bool enabled(Level level, std::string_view target) {
  State& s = state();
  std::lock_guard lock(s.mu);
  // The longest matching prefix decides, as in the usual directive syntax.
  const Directive* best = nullptr;
  for (const Directive& d : s.directives) {
    if (target.substr(0, d.prefix.size()) == d.prefix && (!best || d.prefix.size() >= best->prefix.size())) best = &d;
  }
  return best && static_cast<int>(level) <= static_cast<int>(best->level);
}

bool install(Sink* sink, std::string_view filter) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (s.installed) return false;
  auto directives = parse_filter(filter);
  if (directives) s.directives = std::move(*directives);
  s.sink = sink;
  s.installed = true;
  g_installed = true;
  return true;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  if (!enabled(level, target)) return;
  auto now = std::chrono::system_clock::now();
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::string line = format_line(micros, level, target, message, fields);
  Sink* sink = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    sink = s.sink;
  }
  if (sink) {
    sink->accept(level, std::move(line));
  } else {
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void flush() {
  Sink* sink = nullptr;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    sink = s.sink;
  }
  if (sink) sink->flush();
  std::fflush(stdout);
  std::fflush(stderr);
}

}  // namespace kv::log
