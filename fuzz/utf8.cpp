// The UTF-8 helpers: the lossy form is always valid, valid text is kept as it is, and the
// setting texts' trimming and lower-casing never break a character.
#include "fuzz_support.h"
#include "kv/config/text.h"
#include "kv/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view t = kv::fuzz::text(data, size);
  std::string lossy = kv::utf8_lossy(t);
  kv::fuzz::require(kv::valid_utf8(lossy), "the lossy form is valid");
  if (kv::valid_utf8(t)) {
    kv::fuzz::require(lossy == t, "valid text is kept");
    kv::fuzz::require(kv::valid_utf8(kv::config::trim_unicode(t)), "trimming keeps characters whole");
    kv::fuzz::require(kv::valid_utf8(kv::config::unicode_lower(t)), "lower-casing keeps text valid");
  }
  (void)kv::config::ascii_lower(t);
  return 0;
}
