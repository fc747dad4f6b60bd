// The default window icon: 32 x 32 RGBA pixels (4,096 bytes), drawn once at start:
// a blue rounded square carrying a white shield with a "K" monogram.
#pragma once

#include <array>
#include <cstdint>

namespace kv::platform::gtk {

const std::array<std::uint8_t, 32 * 32 * 4>& default_window_icon_rgba();

}  // namespace kv::platform::gtk
