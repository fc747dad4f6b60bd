/*
 * Connects the vendor catalogue to the sidecar's hooks. catalogue_routed_hosts turns the catalogue
 * into the host list the PAC script routes. record_request turns each proxied request for a
 * catalogue host into one event row, marked allow and not inspected, and skips every other host.
 * install_activity_recorder must run before the servers start, because both callbacks are read
 * from the shared hooks() object.
 */
#include "activity_recorder.h"

#include <algorithm>
#include <cstdio>

#include "kv/config/paths.h"
#include "kv/detect/vendors.h"
#include "kv/events/event_store.h"

namespace kv::quessel {

namespace {
constexpr const char* NOT_INSPECTED = "content not inspected: this sidecar relays traffic without TLS inspection";
}

std::vector<std::string> catalogue_routed_hosts() {
  std::vector<std::string> out;
  auto add = [&](const std::string& h) {
    // A linear search keeps first-seen order, so a host listed by two vendors appears once.
    if (std::find(out.begin(), out.end(), h) == out.end()) out.push_back(h);
  };
  for (const auto& v : detect::vendor_table().vendors) {
    for (const auto& h : v.hosts) add(h);
    for (const auto& s : v.host_substrings) {
      if (s.find('.') != std::string::npos) add(s);
    }
  }
  return out;
}

void record_request(const ProxyRequest& request) {
  const detect::Vendor* vendor = detect::vendor_for_host(request.host);
  if (!vendor) return;
  events::NewEvent e;
  e.ts = events::unix_now();
  e.host = request.host;
  e.app = vendor->label;
  e.decision = "allow";
  e.unscanned = {NOT_INSPECTED};
  // The path is known only for plain requests; a tunnel hides it.
  if (request.method != "CONNECT") {
    std::string t = request.target;
    auto scheme = t.find("://");
    if (scheme != std::string::npos) {
      auto slash = t.find('/', scheme + 3);
      t = slash == std::string::npos ? "/" : t.substr(slash);
    }
    e.path = t.substr(0, t.find('?'));  // a query can carry what the user typed
  }
  auto written = events::insert_event(events::EventStore{config::events_db_path()}, e);
  if (!written) std::fprintf(stderr, "quessel: could not record a request to %s: %s\n", request.host.c_str(),
                             written.error().c_str());
}

void install_activity_recorder() {
  hooks().routed_hosts = catalogue_routed_hosts;
  hooks().on_request = record_request;
}

}  // namespace kv::quessel
