// The release manifest an update endpoint answers with, and its publication date.
#include "fuzz_support.h"
#include "kv/fleet/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body = kv::fuzz::text(data, size);
  (void)kv::fleet::parse_release_manifest(body, "linux-x86_64");
  (void)kv::fleet::format_pub_date(body);
  return 0;
}
