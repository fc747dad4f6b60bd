// The answer to one request on the app's scheme: the compiled-in file with its type
// and the content security policy. Pure: the window program's scheme handler sends what
// this builds, and the tests check it byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/platform/assets.h"

namespace kv::platform {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'";

struct AssetResponse {
  int status = 200;
  std::string mime;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The policy sent with `path`: the page itself also allows its script bundle by hash.
std::string content_security_policy(const AssetTable& table, std::string_view path);

// `path` as app_path_of gives it. Unknown paths answer 404.
AssetResponse build_asset_response(const AssetTable& table, std::string_view path);

}  // namespace kv::platform
