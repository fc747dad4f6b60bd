// The update side's build settings: the minisign public key that releases must be
// signed with (base64 of a minisign public-key file) and the address of the public
// release manifest. Only builds made for testing let the environment replace them
// (KESTRELON_UPDATE_PUBLIC_KEY, KESTRELON_LATEST_MANIFEST_URL); the agent built for use
// ignores both. (The test CA override belongs to the HTTP helper, http.h.)
//
// The build settings are the CMake variables KV_UPDATE_PUBLIC_KEY and
// KV_LATEST_MANIFEST_URL.
#pragma once

#include <string>

namespace kv::fleet {

std::string update_public_key();
std::string latest_manifest_url();

}  // namespace kv::fleet
