// The PAC server of the stand-in sidecar: answers GET /u/{id}/proxy.pac with this
// user's proxy auto-configuration script.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::quessel {

enum class PacVariant { Normal, ForeignMarker, MarkerLate };

// The script: the marker line first, then the routing of `routed_hosts` (and their
// subdomains) through the proxy; everything else goes direct.
std::string pac_script(std::uint32_t id, std::uint16_t proxy_port, const std::vector<std::string>& routed_hosts,
                       PacVariant variant = PacVariant::Normal);

// Serves one connection: reads the request and answers it.
void serve_pac_client(int fd, std::uint32_t id, std::uint16_t proxy_port, PacVariant variant);

}  // namespace kv::quessel
