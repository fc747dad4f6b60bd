/*
 * Draws the default window icon in code as a 32 x 32 RGBA buffer, made once on first request and
 * kept for the life of the process. Each pixel is 4 x 4 supersampled against shape tests in a
 * 32-unit square: a rounded square for the background, a shield laid over it, and three stroke
 * segments cut out of the shield. The colour is averaged over the covered sub-samples only, and
 * coverage becomes alpha.
 */
#include "window_icon.h"

#include <algorithm>
#include <cmath>

namespace kv::platform::gtk {
namespace {

// Shapes in a 32 x 32 unit square, tested per sub-sample for smooth edges.
bool in_rounded_square(double x, double y) {
  constexpr double lo = 1.0, hi = 31.0, r = 6.0;
  // Clamping the point into the inner rectangle finds the nearest corner centre; for example, (2,
  // 2) clamps to (7, 7), which is 50 squared units away, more than 36, so it is outside, while (3,
  // 3) is 32 away and inside.
  if (x < lo || x > hi || y < lo || y > hi) return false;
  double cx = std::clamp(x, lo + r, hi - r), cy = std::clamp(y, lo + r, hi - r);
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r;
}

bool in_shield(double x, double y) {
  constexpr double top = 6.5, shoulder = 17.0, tip = 27.0, half = 9.0, cx = 16.0;
  if (y < top || y > tip) return false;
  if (y <= shoulder) return std::abs(x - cx) <= half;
  // Below the shoulder the sides curve in to the tip.
  double t = (y - shoulder) / (tip - shoulder);
  return std::abs(x - cx) <= half * std::sqrt(std::max(0.0, 1.0 - t * t));
}

double segment_distance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // Projects the point onto the line through a and b, clamping to the segment's ends so the
  // distance near an end is measured to that end point.
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  double qx = ax + t * dx - px, qy = ay + t * dy - py;
  return std::sqrt(qx * qx + qy * qy);
}

bool in_monogram(double x, double y) {
  constexpr double w = 1.1;  // half stroke width
  return segment_distance(x, y, 13.0, 10.5, 13.0, 21.5) <= w ||
         segment_distance(x, y, 13.5, 16.5, 19.0, 10.5) <= w ||
         segment_distance(x, y, 14.8, 15.2, 19.2, 21.5) <= w;
}

std::array<std::uint8_t, 32 * 32 * 4> draw() {
  std::array<std::uint8_t, 32 * 32 * 4> px{};
  constexpr int kSub = 4;
  const double blue[3] = {31, 95, 191}, white[3] = {255, 255, 255};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      double rgb[3] = {0, 0, 0};
      int covered = 0;
      for (int sy = 0; sy < kSub; ++sy) {
        for (int sx = 0; sx < kSub; ++sx) {
          double fx = x + (sx + 0.5) / kSub, fy = y + (sy + 0.5) / kSub;
          if (!in_rounded_square(fx, fy)) continue;
          ++covered;
          // Inside the shield, the monogram strokes take the background blue, so they read as cut
          // out of the white.
          const double* c = in_shield(fx, fy) && !in_monogram(fx, fy) ? white : blue;
          for (int i = 0; i < 3; ++i) rgb[i] += c[i];
        }
      }
      std::uint8_t* p = &px[(y * 32 + x) * 4];
      // Colour is the average of covered sub-samples only and is not premultiplied: an edge pixel
      // keeps its full colour and fades through alpha alone.
      for (int i = 0; i < 3; ++i) p[i] = covered ? static_cast<std::uint8_t>(std::lround(rgb[i] / covered)) : 0;
      // For example, 8 of 16 sub-samples covered gives lround(127.5) = 128.
      p[3] = static_cast<std::uint8_t>(std::lround(255.0 * covered / (kSub * kSub)));
    }
  }
  return px;
}

}  // namespace

const std::array<std::uint8_t, 32 * 32 * 4>& default_window_icon_rgba() {
  // A function-local static is built once, on first call, even with concurrent callers, and lives
  // to process end, so pixel data handed out without copying stays valid.
  static const auto icon = draw();
  return icon;
}

}  // namespace kv::platform::gtk
