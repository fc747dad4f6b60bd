// protection.json's flag.
#include "fuzz_support.h"
#include "protection/protection_flag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto flag = kv::shell::parse_protection_flag(kv::fuzz::text(data, size));
  // Whatever a text parses to, it must never be Absent, which the check keeps for a file that is
  // not there.
  if (flag) kv::fuzz::require(*flag != kv::shell::ProtectionFlag::Absent, "a text is never an absent file");
  return 0;
}
