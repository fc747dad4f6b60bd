#include "kv/platform/asset_response.h"

#include "kv/platform/app_origin.h"

namespace kv::platform {

std::string content_security_policy(const AssetTable& table, std::string_view path) {
  std::string policy(kContentSecurityPolicy);
  if (path == "/index.html" && !table.index_script_hash.empty()) {
    policy += ' ';
    policy += table.index_script_hash;
  }
  return policy;
}

AssetResponse build_asset_response(const AssetTable& table, std::string_view path) {
  AssetResponse r;
  r.headers.emplace_back("Content-Security-Policy", content_security_policy(table, path));
  // Module scripts load in CORS mode, and WebKit counts a custom scheme's page as
  // another origin than its own files: allow exactly the app's origin.
  r.headers.emplace_back("Access-Control-Allow-Origin", std::string(kAppScheme) + "://" + std::string(kAppHost));
  const AssetEntry* entry = table.find(path);
  std::optional<std::string> body = entry ? table.read(path) : std::nullopt;
  if (!body) {
    r.status = entry ? 500 : 404;
    r.mime = "text/plain";
    r.body = entry ? "the file could not be decompressed" : "not found";
    return r;
  }
  r.status = 200;
  r.mime = std::string(entry->mime);
  r.body = std::move(*body);
  return r;
}

}  // namespace kv::platform
