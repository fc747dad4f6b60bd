// Per-user ports and the interception checks: whether the proxy accepts connections,
// whether the PAC server serves this user's script, whether the inspection CA is
// trusted and whether the desktop's proxy setting points at this user's PAC script.
// The result is cached process-wide for 10 s with one refresher.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

// Blocking: connects to this user's proxy and PAC ports on 127.0.0.1.
Listeners probe_listeners();

// From the cache; `peek` never probes. Blocking (run it on the blocking pool).
InterceptStatus interception_status(bool peek);
void invalidate_interception_status();

std::optional<std::string> coverage_warning(const InterceptStatus& status);
std::vector<std::string> unrouted_surface_names(const std::vector<Surface>& surfaces);

}  // namespace kv::intercept
