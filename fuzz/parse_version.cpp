// Version texts and the update floor.
#include "fuzz_support.h"
#include "kv/fleet/update_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view t = kv::fuzz::text(data, size);
  // The midpoint split gives, for 5 bytes, the first 2 as the version and the last 3 as the floor.
  auto half = t.size() / 2;
  (void)kv::fleet::parse_version(t);
  (void)kv::fleet::below_floor(t.substr(0, half), std::string(t.substr(half)));
  return 0;
}
