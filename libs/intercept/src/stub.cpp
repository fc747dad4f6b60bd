// Placeholder until the interception checks land.
#include "kv/intercept/intercept.h"

namespace kv::intercept {

// Always 0, so user_ports() here gives ports 20000, 20001 and 20002.
std::uint32_t local_user_id() { return 0; }
UserPorts user_ports_for(std::uint32_t id) {
  UserPorts p;
  p.id = id;
  // Three consecutive ports per id, taken modulo 4000: id 4001 maps to 20003. The largest id
  // remainder, 3999, gives proxy 31997 and spare 31999, which fits in uint16.
  p.proxy_port = static_cast<std::uint16_t>(20000 + 3 * (id % 4000));
  p.pac_port = p.proxy_port + 1;
  p.spare_port = p.proxy_port + 2;
  return p;
}
UserPorts user_ports() { return user_ports_for(local_user_id()); }
std::string pac_path(std::uint32_t id) { return "/u/" + std::to_string(id) + "/proxy.pac"; }
std::string expected_pac_url() { return ""; }
nlohmann::ordered_json to_json(const InterceptStatus&) { return nullptr; }
Listeners probe_listeners() { return {}; }
InterceptStatus interception_status(bool) { return {}; }
void invalidate_interception_status() {}
std::optional<std::string> coverage_warning(const InterceptStatus&) { return std::nullopt; }
std::vector<std::string> unrouted_surface_names(const std::vector<Surface>&) { return {}; }

}  // namespace kv::intercept
