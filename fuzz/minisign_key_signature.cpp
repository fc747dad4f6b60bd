// A minisign public key and signature from outside text, and the check of one against the
// other (no file is hashed: the checks before the download).
#include "fuzz_support.h"
#include "kv/fleet/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view t = kv::fuzz::text(data, size);
  // The first line is the key, the rest the signature.
  auto nl = t.find('\n');
  std::string_view key_text = t.substr(0, nl);
  std::string_view sig_text = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
  auto key = kv::fleet::minisign::parse_public_key(key_text);
  auto sig = kv::fleet::minisign::parse_signature(sig_text);
  (void)kv::fleet::minisign::parse_signature(t);
  if (key && sig) (void)kv::fleet::minisign::check_signature(*key, *sig, "1.2.3");
  return 0;
}
