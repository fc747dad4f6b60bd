// The tray's two icon images, built into the program: each state drawn for several
// sizes (PNG bytes, smallest first) and as a symbolic icon (SVG) that a tray host
// recolours for its panel; and the symbolic icons' installation where a host finds
// them by name.
//
// The drawings are in icons/ (made by make-icons.sh): each state as PNGs of 16, 22, 24,
// 32, 48 and 128 px and as a symbolic SVG, built in as bytes by cmake/embed_bytes.cmake.
// build_tray writes the SVGs to ~/.kestrelon/icons/hicolor/scalable/status/ (only when
// they differ) and points the item's IconThemePath there.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "kv/platform/shell.h"
#include "kv/result.h"

namespace kv::shell {

struct TrayIconImage {
  int size = 0;
  std::string_view png;
};
const std::vector<TrayIconImage>& tray_icon_images(bool is_protected);
std::string_view tray_icon_symbolic_svg(bool is_protected);
// The symbolic icon's name ("kestrelon-protected-symbolic", ...).
std::string_view tray_icon_name(bool is_protected);
// An icon as the tray gets it: every size, and the symbolic icon's name when `named`
// (once install_tray_icon_theme has put the symbolic icons in place: a host that is
// given a name it cannot find may show a broken image instead of the pixmaps).
platform::TrayIcon tray_icon(bool is_protected, bool named);

// Writes the symbolic icons where a tray host finds them by name: under `theme_dir`,
// in hicolor/scalable/status/, each only when it differs from what is there.
Status install_tray_icon_theme(const std::filesystem::path& theme_dir);

}  // namespace kv::shell
