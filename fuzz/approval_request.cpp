// The approval callback's request: the query the browser brings back (any bytes), its
// `state` and `token` read as the listener reads them, the state compared in constant time.
#include "fuzz_support.h"
#include "kv/fleet/approval.h"
#include "kv/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view query = kv::fuzz::text(data, size);
  auto state = kv::fleet::query_param(query, "state");
  auto token = kv::fleet::query_param(query, "token");
  if (state) {
    kv::fuzz::require(kv::valid_utf8(*state), "a decoded value is UTF-8");
    kv::fuzz::require(kv::fleet::state_matches(*state, *state), "a state matches itself");
  }
  if (token) kv::fuzz::require(kv::valid_utf8(*token), "a decoded value is UTF-8");
  (void)kv::fleet::state_matches(query, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  return 0;
}
