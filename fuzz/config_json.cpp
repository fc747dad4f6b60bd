// config.json: what is read writes back and reads again the same.
#include "fuzz_support.h"
#include "kv/config/config_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::config::Config c = kv::config::parse_config(kv::fuzz::text(data, size));
  kv::fuzz::require(kv::config::parse_config(kv::config::serialize_config(c)) == c, "config.json round trip");
  return 0;
}
