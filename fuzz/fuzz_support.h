// Shared by the fuzz targets: the input as text, and a check that stops the run (a
// finding) when a property the code promises does not hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kv::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline void require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "property does not hold: %s\n", what);
    std::abort();
  }
}

}  // namespace kv::fuzz
