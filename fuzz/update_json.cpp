// update.json.
#include "fuzz_support.h"
#include "kv/fleet/update_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = kv::fleet::parse_update_config(kv::fuzz::text(data, size));
  // A config that parses is serialized again, so the writer also runs on every accepted input.
  if (c) (void)kv::fleet::serialize_update_config(*c);
  return 0;
}
