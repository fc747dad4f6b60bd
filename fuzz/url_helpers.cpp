// The URL helpers of the settings.
#include "fuzz_support.h"
#include "kv/config/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view url = kv::fuzz::text(data, size);
  (void)kv::config::split_url_scheme(url);
  (void)kv::config::url_origin(url);
  (void)kv::config::is_default_engine_origin(url);
  (void)kv::config::is_loopback_url(url);
  (void)kv::config::is_custom_engine(url);
  std::string bare = kv::config::without_user_info(url);
  kv::fuzz::require(bare.size() <= url.size(), "removing the user info never lengthens");
  (void)kv::config::parse_disclosure(url);
  (void)kv::config::parse_triage(url);
  return 0;
}
