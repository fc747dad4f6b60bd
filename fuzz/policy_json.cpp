// policy.json (the organisation's update policy kept on disk) and the Engine's floor
// policy answer, which share their reading rules.
#include "fuzz_support.h"
#include "kv/fleet/update_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto managed = kv::fleet::parse_managed_policy(kv::fuzz::text(data, size));
  if (managed) (void)kv::fleet::serialize_managed_policy(*managed);
  (void)kv::fleet::parse_policy(kv::fuzz::text(data, size));
  return 0;
}
