// tools.json.
#include "fuzz_support.h"
#include "protection/tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kv::shell::parse_tools_config(kv::fuzz::text(data, size));
  return 0;
}
