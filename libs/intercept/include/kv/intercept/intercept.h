// Per-user ports and the interception checks: whether the proxy accepts connections,
// whether the PAC server serves this user's script, whether the inspection CA is
// trusted and whether the desktop's proxy setting points at this user's PAC script.
// The result is cached process-wide for 10 s with one refresher.
//
// Callers: the set-up step, the protection switch, the supervisor, the status monitor,
// the status snapshot and the tray; the stand-in sidecar shares the per-user number.
// On Linux the per-user number is the uid, the CA store is the user's NSS database and
// the proxy setting is GNOME's (org.gnome.system.proxy); the Windows forms of these
// readings (whoami's SID, reg's output) are kept as portable parsers.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::intercept {

struct UserPorts {
  std::uint32_t id = 0;
  std::uint16_t proxy_port = 0;
  std::uint16_t pac_port = 0;
  std::uint16_t spare_port = 0;
};

// Computed once per process; the same value on every later call from any thread.
std::uint32_t local_user_id();
UserPorts user_ports_for(std::uint32_t id);
UserPorts user_ports();

std::string pac_path(std::uint32_t id);
std::string expected_pac_url();
// "// kestrelon-user: <id>"
std::string pac_marker(std::uint32_t id);

// The per-user number from `whoami /user /fo csv /nh` output: the SID's last
// sub-authority, or none when the output holds no SID whose tail is a u32.
std::optional<std::uint32_t> parse_sid_tail(std::string_view whoami_output);
// 32-bit FNV-1a.
std::uint32_t fnv1a32(std::string_view bytes);
// The fallback number: FNV-1a of the first of USER, USERNAME, LOGNAME that is set and
// valid UTF-8; the offset basis when none is. `getenv` is injectable for tests.
std::uint32_t user_number_from_env(const char* (*getenv_fn)(const char*));

struct Surface {
  std::string name;
  bool routed = false;
  bool operator==(const Surface&) const = default;
};

struct InterceptStatus {
  std::vector<Surface> surfaces;
  bool ca_trusted = false;
  bool proxy_listening = false;
  bool pac_serving = false;
  bool operator==(const InterceptStatus&) const = default;
};

// {"ca_trusted":..,"services":[{"service":..,"covered":..}],"proxy_listening":..,"pac_serving":..}
nlohmann::ordered_json to_json(const InterceptStatus& status);

struct Listeners {
  bool proxy_listening = false;
  bool pac_serving = false;
};

// Blocking: connects to this user's proxy and PAC ports on 127.0.0.1. A port counts
// only while its listening socket belongs to this user (another local account could
// otherwise pose as this user's proxy or PAC server).
Listeners probe_listeners();
// The same for any ports and owner (tests use free ports).
Listeners probe_listeners_at(const UserPorts& ports, unsigned owner_uid);
// The proxy half alone: whether the proxy port takes a connection within
// `connect_limit` and its listening socket belongs to `owner_uid`. A caller that waits
// for the proxy to come or go probes this in a loop with a longer limit than the
// status probe's.
bool proxy_listening(const UserPorts& ports, unsigned owner_uid, std::chrono::milliseconds connect_limit);

// Whether the PAC answer's first bytes hold this user's marker line: the marker
// followed by a line end or a non-digit (user 1's marker is a prefix of user 12001's),
// or by the end of an answer the server finished.
bool pac_answer_has_marker(std::string_view answer, std::uint32_t id, bool answer_complete);

// Whether a TCP socket listens on 127.0.0.1:`port` (or on every address) and every
// such listener belongs to `uid`; `proc_net_tcp` is the text of /proc/net/tcp and tcp6
// (kv/proc_net_tcp.h reads and parses it).
bool listener_owned_by(std::string_view proc_net_tcp, std::uint16_t port, unsigned uid);
// The listening sockets that accept 127.0.0.1:`port`, with their owner and inode.
struct LoopbackListener {
  unsigned uid = 0;
  unsigned long inode = 0;
};
std::vector<LoopbackListener> loopback_listeners(std::string_view proc_net_tcp, std::uint16_t port);
bool port_listener_owned_by(std::uint16_t port, unsigned uid);

// The AutoConfigURL value in `reg query ... /v AutoConfigURL` output, or none.
std::optional<std::string> parse_auto_config_url(std::string_view reg_output);
// The text of a `gsettings get` answer holding a string ('...' or "..."), or none. Only
// the first line counts: what follows is standard error.
std::optional<std::string> parse_gsettings_string(std::string_view gsettings_output);
// `value` as the string literal `gsettings set` takes ('...' with \\, \' and control
// characters escaped): a value that looks like a literal itself is stored as it is.
// parse_gsettings_string reads gsettings' answer for it back byte for byte.
std::string gsettings_string_literal(std::string_view value);

// A fresh status from all four checks (no cache). Blocks up to about a minute.
InterceptStatus probe_interception(const std::string& expected_url);

// From the cache; `peek` never probes. Blocking (run it on the blocking pool).
InterceptStatus interception_status(bool peek);
void invalidate_interception_status();

std::optional<std::string> coverage_warning(const InterceptStatus& status);
std::vector<std::string> unrouted_surface_names(const std::vector<Surface>& surfaces);

}  // namespace kv::intercept
