#include "kv/detect/vendors.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "kv/strict_json.h"
#include "vendors_json.h"

namespace kv::detect {
namespace {

bool text_list(const ordered_json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& s : v) {
    if (!s.is_string()) return false;
    out.push_back(s.get<std::string>());
  }
  return true;
}

bool text(const ordered_json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

}  // namespace

std::optional<VendorsFile> parse_vendors_file(std::string_view t) {
  auto doc = parse_strict_json(t);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto vs = doc->find("vendors");
  if (vs == doc->end() || !vs->is_array()) return std::nullopt;
  VendorsFile file;
  for (const auto& v : *vs) {
    if (!v.is_object()) return std::nullopt;
    Vendor vendor;
    auto subs = v.find("host_substrings"), hosts = v.find("hosts"), icon = v.find("icon");
    if (!text(v, "label", vendor.label) || subs == v.end() || !text_list(*subs, vendor.host_substrings) ||
        hosts == v.end() || !text_list(*hosts, vendor.hosts) || icon == v.end() || !icon->is_object() ||
        !text(*icon, "color", vendor.icon.color) || !text(*icon, "letter", vendor.icon.letter)) {
      return std::nullopt;
    }
    file.vendors.push_back(std::move(vendor));
  }
  return file;
}

std::string_view vendors_json_text() { return generated::VENDORS_JSON; }

const VendorsFile& vendor_table() {
  static const VendorsFile table = [] {
    auto parsed = parse_vendors_file(vendors_json_text());
    if (!parsed) {
      std::fputs("embedded vendors.json must be valid JSON matching VendorsFile\n", stderr);
      std::abort();
    }
    return std::move(*parsed);
  }();
  return table;
}

std::vector<std::string> vendor_labels() {
  std::vector<std::string> out;
  for (const auto& v : vendor_table().vendors) out.push_back(v.label);
  return out;
}

const Vendor* vendor_for_host(std::string_view host) {
  std::string h = lower(host);
  while (!h.empty() && h.back() == '.') h.pop_back();  // a fully qualified name's final dot
  if (h.empty()) return nullptr;
  for (const auto& v : vendor_table().vendors) {
    for (const auto& exact : v.hosts) {
      if (h == lower(exact)) return &v;
    }
    for (const auto& sub : v.host_substrings) {
      if (h.find(lower(sub)) != std::string::npos) return &v;
    }
  }
  return nullptr;
}

}  // namespace kv::detect
