// What the stand-in sidecar records in events.db: the AI-vendor catalogue's hosts are
// routed through its proxy, and every proxy request for one of them becomes one row the
// moment it arrives. The stand-in inspects no content, so each row says so: decision
// "allow" with an "unscanned" reason, no findings, no preview.
#pragma once

#include <string>
#include <vector>

#include "hooks.h"

namespace kv::quessel {

// The hosts the PAC script routes: the catalogue's exact hosts and its host substrings
// that are domain names (each with its subdomains), once each, in catalogue order.
std::vector<std::string> catalogue_routed_hosts();

// Records one request when its host belongs to a catalogue vendor; other hosts are not
// recorded. A failed write is logged to standard error and the request goes on.
void record_request(const ProxyRequest& request);

// Installs both into hooks(); call before the servers start.
void install_activity_recorder();

}  // namespace kv::quessel
