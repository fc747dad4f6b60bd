// The AI-vendor catalogue: the AI tools the agent knows, with the host names of their
// services and the icon the page draws. Compiled in from vendors.json. The label is the
// tool's key everywhere: the event rows' app, the tools list's name, tools.json. Read by
// the tools list (labels) and by the sidecar (PAC routing and host-to-label mapping).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kv::detect {

struct VendorIcon {
  std::string color;
  std::string letter;
};

struct Vendor {
  std::string label;
  std::vector<std::string> host_substrings;
  std::vector<std::string> hosts;
  VendorIcon icon;
};

struct VendorsFile {
  std::vector<Vendor> vendors;
};

// Strict: every member of a vendor and of its icon is required with its type.
std::optional<VendorsFile> parse_vendors_file(std::string_view text);

// The compiled-in catalogue, parsed once on first use. A build whose catalogue does not
// parse stops here.
const VendorsFile& vendor_table();
std::string_view vendors_json_text();

// The labels in catalogue order.
std::vector<std::string> vendor_labels();

// The vendor whose exact host or host substring matches `host` (letter case ignored);
// the earliest in catalogue order wins.
const Vendor* vendor_for_host(std::string_view host);

}  // namespace kv::detect
