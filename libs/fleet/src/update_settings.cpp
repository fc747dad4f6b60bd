/*
 * Supplies the update public key and the latest-manifest URL from build-time values. In KV_TESTING
 * builds, a set and non-empty environment variable of the matching name replaces each value; an
 * unset or empty variable is ignored.
 */
#include "kv/fleet/update_settings.h"

#include <cstdlib>
#include <optional>

namespace kv::fleet {
namespace {

#ifdef KV_TESTING
std::optional<std::string> test_override(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}
#else
std::optional<std::string> test_override(const char*) { return std::nullopt; }
#endif

}  // namespace

std::string update_public_key() {
  return test_override("KESTRELON_UPDATE_PUBLIC_KEY").value_or(KV_UPDATE_PUBLIC_KEY);
}

std::string latest_manifest_url() {
  return test_override("KESTRELON_LATEST_MANIFEST_URL").value_or(KV_LATEST_MANIFEST_URL);
}

}  // namespace kv::fleet
