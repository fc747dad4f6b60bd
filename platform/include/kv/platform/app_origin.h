// The page's own origin and the navigation rules of the main window's web view. The
// page is served only from the app's scheme; every navigation or new window that
// leaves it is refused, except the user's link clicks to the web, mail or phone, which
// the system's default handler opens. Pure functions: the window program asks them on every
// request and navigation, and the tests drive them directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

inline constexpr std::string_view kAppScheme = "kestrelon";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kAppIndexUrl = "kestrelon://app/index.html";

// The URL path ("/index.html") of a URI on the app's own origin, without query and
// fragment; "/" stands for "/index.html". nullopt for any other origin.
std::optional<std::string> app_path_of(std::string_view uri);

// The page's address for a section: the page opens on the section its address names
// (`index.html?section=activity`) and keeps the address on the section it shows. A name
// that is not a plain section name (lowercase letters, digits, `-`, `_`) gives the
// plain index address.
std::string app_url_for_section(std::optional<std::string_view> section);

// The section an address of the app's own origin names; nullopt for any other address
// or one without a plain section name.
std::optional<std::string> app_section_of(std::string_view uri);

// The page's sections: the names of its section table (ui/src/shell/sections.tsx; a test
// holds the two to each other). Of the sections a window program reports, the agent
// keeps only these: the next program is started with the kept one as an argument.
inline constexpr std::string_view kPageSections[] = {"default",  "activity", "tools", "devices",
                                                     "settings", "help",     "about"};
bool is_page_section(std::string_view name);

// Whether `uri` is an http, https, mailto or tel link (the kinds handed to the system).
bool is_external_link(std::string_view uri);

struct NavigationRequest {
  std::string uri;
  bool new_window = false;   // target="_blank", window.open
  bool link_click = false;   // the navigation comes from clicking a link
  unsigned mouse_button = 0; // 1 = primary, 0 = none
  bool ctrl = false;
  bool shift = false;
  bool meta = false;
  bool alt = false;
};

enum class NavigationDecision { Allow, OpenExternally, Refuse };

NavigationDecision decide_navigation(const NavigationRequest& request);

}  // namespace kv::platform
