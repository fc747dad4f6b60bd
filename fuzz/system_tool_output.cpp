// The readers of system tools' output: the SID tail of `whoami /user`, `reg query`'s
// AutoConfigURL and `gsettings get`'s string; a string that gsettings gets as a literal
// reads back unchanged.
#include "fuzz_support.h"
#include "kv/intercept/intercept.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view out = kv::fuzz::text(data, size);
  (void)kv::intercept::parse_sid_tail(out);
  (void)kv::intercept::parse_auto_config_url(out);
  (void)kv::intercept::parse_gsettings_string(out);
  if (out.find('\n') == std::string_view::npos && out.find('\r') == std::string_view::npos &&
      out.find('\t') == std::string_view::npos) {
    bool plain = true;
    for (unsigned char c : out) plain = plain && c >= 0x20 && c != 0x7F;
    if (plain) {
      auto back = kv::intercept::parse_gsettings_string(kv::intercept::gsettings_string_literal(out));
      kv::fuzz::require(back && *back == out, "gsettings literal round trip");
    }
  }
  return 0;
}
