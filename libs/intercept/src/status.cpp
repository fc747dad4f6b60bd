// The full interception probe (listeners, CA trust, proxy setting), its 10 s cache and
// the coverage warning derived from a status.
#include <fmt/format.h>

#include "kv/ascii.h"
#include "kv/home_dir.h"
#include "kv/intercept/intercept.h"
#include "kv/intercept/status_cache.h"
#include "kv/process.h"

namespace kv::intercept {
namespace {

// The one surface through which desktop programs here pick up a PAC script.
constexpr const char* kSurfaceName = "GNOME";
// The tools are run from absolute paths, not looked up through PATH.
constexpr const char* kCertutil = "/usr/bin/certutil";
constexpr const char* kGsettings = "/usr/bin/gsettings";

// Lists the user's NSS database under the home directory. It gives false without a home directory
// or when certutil fails, and otherwise true when either certificate name appears in the listing.
bool ca_trusted() {
  auto home = home_dir();
  if (!home) return false;
  auto r = process::run_hidden(kCertutil, {"-L", "-d", "sql:" + home->string() + "/.pki/nssdb"});
  if (!r.success) return false;
  return r.output.find("Kestrelon Vantle CA") != std::string::npos ||
         r.output.find("mitmproxy") != std::string::npos;
}

// Gives nullopt when gsettings fails or its answer is not a single string literal.
std::optional<std::string> gsettings_proxy_value(const std::string& key) {
  auto r = process::run_hidden(kGsettings, {"get", "org.gnome.system.proxy", key});
  if (!r.success) return std::nullopt;
  return parse_gsettings_string(r.output);
}

bool proxy_setting_routed(const std::string& expected_url) {
  // An autoconfig URL that the desktop ignores (mode other than 'auto') routes nothing.
  if (gsettings_proxy_value("mode") != "auto") return false;
  auto url = gsettings_proxy_value("autoconfig-url");
  return url && *url == expected_url;
}

}  // namespace

// Scans the output line by line, dropping a trailing CR. On a line starting with AutoConfigURL it
// returns the trimmed text after REG_SZ. For example, "AutoConfigURL    REG_SZ    abc" gives
// "abc". An empty value keeps the scan going.
std::optional<std::string> parse_auto_config_url(std::string_view out) {
  size_t start = 0;
  // The <= lets the loop visit the empty tail after a final newline; the npos break ends it.
  while (start <= out.size()) {
    size_t end = out.find('\n', start);
    std::string_view line = out.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_ascii(line);
    if (line.substr(0, 13) == "AutoConfigURL") {
      auto reg = line.find("REG_SZ");
      if (reg != std::string_view::npos) {
        std::string_view value = trim_ascii(line.substr(reg + 6));
        if (!value.empty()) return std::string(value);
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> parse_gsettings_string(std::string_view out) {
  // The value is one line on standard output; the runner appends standard error after
  // it, where GLib prints warnings (no file monitor, dconf unreachable) on success too.
  std::string_view t = trim_ascii(out);
  t = trim_ascii(t.substr(0, t.find('\n')));
  // Fewer than two characters cannot hold an opening and a closing quote.
  if (t.size() < 2) return std::nullopt;
  char q = t.front();
  if ((q != '\'' && q != '"') || t.back() != q) return std::nullopt;
  t = t.substr(1, t.size() - 2);
  std::string value;
  for (size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == q) return std::nullopt;  // an unescaped quote: not one string
    if (c == '\\') {
      if (++i == t.size()) return std::nullopt;
      switch (t[i]) {
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'r': value += '\r'; break;
        default: value += t[i]; break;
      }
      continue;
    }
    value += c;
  }
  return value;
}

std::string gsettings_string_literal(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
        else out += c;
    }
  }
  out += '\'';
  return out;
}

// Runs the checks one after another: listeners, CA, then the single GNOME surface. Each check
// blocks, which is why the whole probe can take a while.
InterceptStatus probe_interception(const std::string& expected_url) {
  InterceptStatus s;
  Listeners l = probe_listeners();
  s.proxy_listening = l.proxy_listening;
  s.pac_serving = l.pac_serving;
  s.ca_trusted = ca_trusted();
  s.surfaces.push_back({kSurfaceName, proxy_setting_routed(expected_url)});
  return s;
}

// ordered_json keeps the key order shown in the header. Surfaces are written under "services",
// with "routed" written as "covered".
nlohmann::ordered_json to_json(const InterceptStatus& status) {
  nlohmann::ordered_json j;
  j["ca_trusted"] = status.ca_trusted;
  j["services"] = nlohmann::ordered_json::array();
  for (const auto& s : status.surfaces) {
    nlohmann::ordered_json e;
    e["service"] = s.name;
    e["covered"] = s.routed;
    j["services"].push_back(std::move(e));
  }
  j["proxy_listening"] = status.proxy_listening;
  j["pac_serving"] = status.pac_serving;
  return j;
}

std::vector<std::string> unrouted_surface_names(const std::vector<Surface>& surfaces) {
  std::vector<std::string> names;
  for (const auto& s : surfaces) {
    if (!s.routed) names.push_back(s.name);
  }
  return names;
}

// Gives no warning when the CA is untrusted or when no surface is routed, and that includes an
// empty surface list, where 0 equals 0. The PAC server is checked before the proxy, and the
// partial coverage message comes last.
std::optional<std::string> coverage_warning(const InterceptStatus& status) {
  if (!status.ca_trusted) return std::nullopt;
  auto unrouted = unrouted_surface_names(status.surfaces);
  if (unrouted.size() == status.surfaces.size()) return std::nullopt;  // none routed
  if (!status.pac_serving) return "the PAC server is not running, so this PC is sending AI traffic directly";
  if (!status.proxy_listening) return "the inspection proxy is not running";
  if (!unrouted.empty()) {
    std::string joined;
    for (size_t i = 0; i < unrouted.size(); ++i) joined += (i ? ", " : "") + unrouted[i];
    return "not covering " + joined;
  }
  return std::nullopt;
}

StatusCache::StatusCache(Probe probe, Now now) : probe_(std::move(probe)), now_(std::move(now)) {}

// A peek returns the cached status, or a default status, without probing or waiting.
InterceptStatus StatusCache::get(bool peek) {
  std::unique_lock l(mu_);
  if (peek) return value_.value_or(InterceptStatus{});
  bool waited = false;
  while (true) {
    // A cached value counts as fresh while its whole-second age is at most 9. duration_cast
    // truncates, so a value stays fresh until just under 10 s. A caller woken after a refresh
    // accepts whatever value is present.
    if (value_ && (waited || std::chrono::duration_cast<std::chrono::seconds>(now_() - stored_at_).count() <= 9))
      return *value_;
    // Callers wait only when no value exists at all. Waiting on wake_count_ changing filters out
    // spurious wakeups. If the refresh failed or was invalidated, the value is still empty, so the
    // loop may start this caller's own probe.
    if (refreshing_) {
      if (value_) return *value_;  // stale, but no caller waits for a probe it did not start
      std::uint32_t seen = wake_count_;
      wake_.wait(l, [&] { return wake_count_ != seen; });
      waited = true;
      continue;
    }
    break;
  }
  // The generation is taken before unlocking, so an invalidate() that lands during the probe can
  // be detected.
  const std::uint64_t generation = generation_;
  refreshing_ = true;
  // The probe runs unlocked, so peeks and invalidations are not held up for as long as a minute.
  l.unlock();
  std::optional<InterceptStatus> fresh;
  std::exception_ptr failure;
  try {
    fresh = probe_();
  } catch (...) {
    failure = std::current_exception();
  }
  l.lock();
  refreshing_ = false;
  ++wake_count_;
  wake_.notify_all();
  if (failure) std::rethrow_exception(failure);
  // An invalidation came in while the probe ran: its result may predate the change.
  if (generation != generation_) return *fresh;
  value_ = *fresh;
  stored_at_ = now_();
  return *fresh;
}

// Dropping the value forces the next non-peek get to probe. Bumping the generation keeps the
// result of a probe already running out of the cache.
void StatusCache::invalidate() {
  std::lock_guard l(mu_);
  value_.reset();
  ++generation_;
}

namespace {
// A function-local static is built on first use, and that initialisation is thread-safe, giving
// one cache per process.
StatusCache& process_cache() {
  static StatusCache cache([] { return probe_interception(expected_pac_url()); },
                           [] { return std::chrono::steady_clock::now(); });
  return cache;
}
}  // namespace

InterceptStatus interception_status(bool peek) { return process_cache().get(peek); }
void invalidate_interception_status() { process_cache().invalidate(); }

}  // namespace kv::intercept
