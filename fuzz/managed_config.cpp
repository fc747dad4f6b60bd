// The machine policy file's reader, up to the settings it yields.
#include "fuzz_support.h"
#include "kv/config/managed_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto entries = kv::config::parse_managed_entries(kv::fuzz::text(data, size));
  if (entries) (void)kv::config::apply_managed_entries(*entries, "/etc/kestrelon/managed.json");
  return 0;
}
