// entitlement.json.
#include "fuzz_support.h"
#include "kv/fleet/update_files.h"

// Any bytes go to the cached-entitlement parser; only a crash counts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kv::fleet::parse_cached_entitlement(kv::fuzz::text(data, size));
  return 0;
}
