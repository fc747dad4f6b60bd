// The single-instance payload a second launch sends: decoded text is valid UTF-8.
#include "fuzz_support.h"
#include "kv/platform/single_instance.h"
#include "kv/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kv::platform::Handover h = kv::platform::decode_handover(kv::fuzz::text(data, size));
  kv::fuzz::require(kv::valid_utf8(h.cwd), "the working directory is UTF-8");
  for (const auto& a : h.args) kv::fuzz::require(kv::valid_utf8(a), "every argument is UTF-8");
  return 0;
}
