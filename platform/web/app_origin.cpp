#include "kv/platform/app_origin.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace kv::platform {
namespace {

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

// Section names are the page's route names: nothing in them needs escaping in a URL.
bool plain_section(std::string_view s) {
  return !s.empty() && s.size() <= 32 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

}  // namespace

std::string app_url_for_section(std::optional<std::string_view> section) {
  std::string url(kAppIndexUrl);
  if (section && plain_section(*section)) url += "?section=" + std::string(*section);
  return url;
}

std::optional<std::string> app_section_of(std::string_view uri) {
  if (!app_path_of(uri)) return std::nullopt;
  std::size_t q = uri.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = uri.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.substr(0, 8) == "section=") {
      std::string_view value = pair.substr(8);
      if (plain_section(value)) return std::string(value);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool is_page_section(std::string_view name) {
  return std::find(std::begin(kPageSections), std::end(kPageSections), name) != std::end(kPageSections);
}

std::optional<std::string> app_path_of(std::string_view uri) {
  std::string origin = std::string(kAppScheme) + "://" + std::string(kAppHost);
  if (!starts_with_nocase(uri, origin)) return std::nullopt;
  std::string_view rest = uri.substr(origin.size());
  // The host must end here: "kestrelon://app.example/" or "kestrelon://app@x/" are
  // other origins.
  if (!rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#') return std::nullopt;
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  if (path.empty() || path == "/") return std::string("/index.html");
  return std::string(path);
}

bool is_external_link(std::string_view uri) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (starts_with_nocase(uri, prefix)) return true;
  }
  return false;
}

NavigationDecision decide_navigation(const NavigationRequest& r) {
  if (!r.new_window && app_path_of(r.uri)) return NavigationDecision::Allow;
  // Only the user's own primary click on a link that asks for a new browsing context
  // (target=_blank, or Ctrl/Shift held) leaves the app, and only to the system's handler.
  bool asks_for_new_context = r.new_window || r.ctrl || r.shift;
  if (r.link_click && r.mouse_button == 1 && !r.meta && !r.alt && asks_for_new_context &&
      is_external_link(r.uri)) {
    return NavigationDecision::OpenExternally;
  }
  return NavigationDecision::Refuse;
}

}  // namespace kv::platform
