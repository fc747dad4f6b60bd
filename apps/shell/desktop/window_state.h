// The main window: brought up only through show_main_window (set-up, second launch,
// tray), hidden instead of closed, its geometry saved in window-state.json when it is
// hidden or loses focus (on_main_window_event, the window-event hook of run_app) and
// restored at start (restore_window_state, from setup_app), kept on screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

void show_main_window(App& app, std::optional<std::string> section = std::nullopt);
void on_main_window_event(App& app, platform::Window& window, platform::WindowEvent event);
void restore_window_state(App& app, platform::Window& window);
void save_window_state(App& app);
void keep_window_on_screen(platform::Window& window);

// window-state.json: outer position in physical pixels, inner size in logical pixels.
struct Geometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Geometry&) const = default;
};

// Smallest inner size (logical) that is saved or applied: the window's minimum size.
inline constexpr double kMinWidth = 860;
inline constexpr double kMinHeight = 560;

// {"x":..,"y":..,"width":900.0,"height":640.0}: compact, sizes in their shortest
// round-trip form with a fractional part.
std::string serialize_geometry(const Geometry& g);
// The object with all four members (others ignored, none twice) or the array of the
// four values; only white space after it.
Result<Geometry> parse_geometry(std::string_view text);
// A size as the geometry file and the log write it: shortest round trip, 900.0.
std::string format_size(double v);

}  // namespace kv::shell
