// window-state.json's geometry: its reader and writer, pure (the main window's saving
// and restoring in window_state.h use them; the fuzz build compiles them alone).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::shell {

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
