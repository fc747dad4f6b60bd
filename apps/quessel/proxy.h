// The inspection proxy of the stand-in sidecar: a plain HTTP forward proxy (CONNECT
// tunnels and absolute-form requests). It does not look inside TLS.
#pragma once

#include <optional>
#include <string>

#include "hooks.h"

namespace kv::quessel {

// The request line of a proxied request, taken apart; none when it is not one.
std::optional<ProxyRequest> parse_proxy_request_line(const std::string& line);

// Serves one client connection: one request, then the relay until either side ends.
void serve_proxy_client(int fd);

}  // namespace kv::quessel
