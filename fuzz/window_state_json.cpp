// window-state.json: a geometry that is read writes back and reads again the same.
#include <cmath>

#include "desktop/geometry.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto g = kv::shell::parse_geometry(kv::fuzz::text(data, size));
  // Sizes beyond a double are refused when applied, never written.
  if (!g || !std::isfinite(g->width) || !std::isfinite(g->height)) return 0;
  auto again = kv::shell::parse_geometry(kv::shell::serialize_geometry(*g));
  kv::fuzz::require(again && *again == *g, "window-state.json round trip");
  return 0;
}
