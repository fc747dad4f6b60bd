// Extension points of the stand-in sidecar: which hosts its PAC script sends through
// the proxy, and a callback for every request the proxy accepts. Both are empty by
// default (the PAC script then sends everything direct); a caller that knows the AI
// services installs them before the servers start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv::quessel {

struct ProxyRequest {
  std::string host;       // as the client named it, lower case
  std::uint16_t port = 0;
  std::string method;     // "CONNECT" for a tunnel
  std::string target;     // the request target as sent
};

struct Hooks {
  // Hosts (and their subdomains) the PAC script routes through the proxy.
  std::function<std::vector<std::string>()> routed_hosts;
  // Called on the connection's thread before the proxy connects upstream.
  std::function<void(const ProxyRequest&)> on_request;
};

Hooks& hooks();

}  // namespace kv::quessel
