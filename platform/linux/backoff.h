// How long to wait before trying again after the `attempt`-th failure in a row (0 for
// the first): at once, then 1, 2, 4 ... units, never more than 60. A page whose web
// process ended and a window program that ended unasked come back on it.
#pragma once

#include <algorithm>
#include <chrono>

namespace kv::platform {

inline std::chrono::milliseconds retry_delay(unsigned attempt,
                                             std::chrono::milliseconds unit = std::chrono::seconds(1)) {
  if (attempt == 0) return std::chrono::milliseconds(0);
  return unit * std::min(60u, 1u << std::min(attempt - 1, 6u));
}

}  // namespace kv::platform
