// Build step: turns the front end's build output into the agent's compiled-in asset
// table. Every file of the output folder becomes an entry keyed by its URL path, its
// bytes brotli-compressed; the page's module script gives the script hash that the
// page's content security policy carries. Used by the embed_assets build tool only.
//
// The build (apps/shell/CMakeLists.txt) runs scripts/ui-modules and the Vite build into
// build/ui/dist, then this tool into build/ui/assets_table.cpp (quessel_ui_assets, linked
// into the window program only; build_context gives path -> brotli bytes, mime type and
// the bundle's 'sha256-...' for the page's CSP).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kv/result.h"

namespace kv::tools {

struct BundleFile {
  std::string path;        // "/assets/index-B37Al8uG.js"
  std::string mime;        // "text/javascript"
  std::string data;        // the file's bytes
  std::string compressed;  // brotli
};

struct Bundle {
  std::vector<BundleFile> files;  // sorted by path
  std::string script_path;        // the module script that "/index.html" loads
  std::string script_hash;        // "'sha256-<base64>'"
};

std::string mime_of(std::string_view path);
// "'sha256-" + base64 of the SHA-256 digest + "'".
std::string script_hash_of(std::string_view script);
// The src of the page's one module script; an error when there is none or several.
Result<std::string> module_script_of(std::string_view index_html);
std::string brotli_compress(std::string_view data);

// Reads the build output; an error when "/index.html" or its script is missing.
Result<Bundle> read_bundle(const std::filesystem::path& dist);

// The C++ source that defines kv::shell::build_context() over the bundle.
std::string render_table_source(const Bundle& bundle);

}  // namespace kv::tools
