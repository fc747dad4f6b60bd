// The per-user number and what derives from it (ports, PAC path and URL, marker).
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include "kv/ascii.h"
#include "kv/intercept/intercept.h"
#include "kv/utf8.h"

namespace kv::intercept {
namespace {

constexpr std::uint32_t kFnvOffset = 2166136261u;
constexpr std::uint32_t kFnvPrime = 16777619u;

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::optional<std::uint32_t> parse_sid_tail(std::string_view out) {
  std::string_view t = trim_ascii(out);
  auto comma = t.rfind(',');
  if (comma != std::string_view::npos) t = t.substr(comma + 1);
  t = trim_ascii(t);
  while (!t.empty() && t.front() == '"') t.remove_prefix(1);
  while (!t.empty() && t.back() == '"') t.remove_suffix(1);
  if (t.substr(0, 2) != "S-") return std::nullopt;
  return parse_u32(t.substr(t.rfind('-') + 1));
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = kFnvOffset;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kFnvPrime;
  }
  return h;
}

std::uint32_t user_number_from_env(const char* (*getenv_fn)(const char*)) {
  for (const char* name : {"USER", "USERNAME", "LOGNAME"}) {
    const char* v = getenv_fn(name);
    if (v && valid_utf8(v)) return fnv1a32(v);
  }
  return kFnvOffset;
}

std::uint32_t local_user_id() {
  // The uid plays the part of the SID's last sub-authority: unique per account on this
  // machine and stable across logons. getuid cannot fail, so the environment fallback
  // is only the portable path's.
  static std::once_flag once;
  static std::uint32_t id = 0;
  std::call_once(once, [] { id = static_cast<std::uint32_t>(::getuid()); });
  return id;
}

UserPorts user_ports_for(std::uint32_t id) {
  UserPorts p;
  p.id = id;
  p.proxy_port = static_cast<std::uint16_t>(20000 + 3 * (id % 4000));
  p.pac_port = static_cast<std::uint16_t>(p.proxy_port + 1);
  p.spare_port = static_cast<std::uint16_t>(p.proxy_port + 2);
  return p;
}

UserPorts user_ports() { return user_ports_for(local_user_id()); }

std::string pac_path(std::uint32_t id) { return "/u/" + std::to_string(id) + "/proxy.pac"; }

std::string expected_pac_url() {
  UserPorts p = user_ports();
  return "http://127.0.0.1:" + std::to_string(p.pac_port) + pac_path(p.id);
}

std::string pac_marker(std::uint32_t id) { return "// kestrelon-user: " + std::to_string(id); }

}  // namespace kv::intercept
