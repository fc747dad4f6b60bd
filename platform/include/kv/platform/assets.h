// The compiled-in web assets: URL path -> brotli-compressed bytes, plus the script
// hash that the served page's content security policy carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kv::platform {

struct AssetEntry {
  std::string_view path;        // "/index.html"
  std::string_view mime;        // "text/html"
  std::string_view compressed;  // brotli
};

struct AssetTable {
  const AssetEntry* entries = nullptr;
  std::size_t count = 0;
  // 'sha256-…' for "/index.html": the digest of the decompressed script bundle.
  std::string_view index_script_hash;

  const AssetEntry* find(std::string_view path) const;
  // The decompressed bytes of `path`, or nullopt when it is not in the table.
  std::optional<std::string> read(std::string_view path) const;
};

}  // namespace kv::platform
