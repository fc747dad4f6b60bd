// The asset path and navigation rules of the web view: any URI, any flags.
#include <brotli/encode.h>

#include "fuzz_support.h"
#include "kv/platform/app_origin.h"
#include "kv/platform/asset_response.h"
#include "kv/platform/assets.h"

namespace {

// Builds the one-entry asset table on the first call only; the function-local statics keep the
// compressed page and the table alive for every later input.
const kv::platform::AssetTable& table() {
  static std::string compressed = [] {
    const std::string page = "<!doctype html><title>t</title><script src=\"/app.js\"></script>";
    // Brotli's upper bound sizes the buffer, and n starts at that capacity; BrotliEncoderCompress
    // sets n to the bytes it wrote, so the resize below trims to them.
    std::string out(BrotliEncoderMaxCompressedSize(page.size()), '\0');
    std::size_t n = out.size();
    BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, page.size(),
                          reinterpret_cast<const std::uint8_t*>(page.data()), &n,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(n);
    return out;
  }();
  static const kv::platform::AssetEntry entries[] = {{"/index.html", "text/html", compressed}};
  static const kv::platform::AssetTable t{entries, 1, "'sha256-AAAA'"};
  return t;
}

}  // namespace

// The first byte holds the navigation flags and the rest is the URI, so an empty input has no
// flags to read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const unsigned flags = data[0];
  std::string_view uri = kv::fuzz::text(data + 1, size - 1);
  if (auto path = kv::platform::app_path_of(uri)) {
    auto response = kv::platform::build_asset_response(table(), *path);
    // The table's one entry is "/index.html", so a 200 for any other path would serve something
    // the table lacks.
    if (response.status == 200) kv::fuzz::require(*path == "/index.html", "only what the table holds is served");
    (void)kv::platform::content_security_policy(table(), *path);
  }
  (void)kv::platform::is_external_link(uri);
  kv::platform::NavigationRequest r;
  r.uri = std::string(uri);
  r.new_window = flags & 1;
  r.link_click = flags & 2;
  // Bits 2 and 3 give a button from 0 to 3; for flags 22 (binary 10110), link_click is set, the
  // button is (22>>2)&3 = 1 and ctrl is set.
  r.mouse_button = (flags >> 2) & 3;
  r.ctrl = flags & 16;
  r.shift = flags & 32;
  r.meta = flags & 64;
  r.alt = flags & 128;
  auto d = kv::platform::decide_navigation(r);
  // A decision to open externally must agree with is_external_link on the same URI.
  if (d == kv::platform::NavigationDecision::OpenExternally)
    kv::fuzz::require(kv::platform::is_external_link(uri), "only links of the web, mail or phone leave");
  return 0;
}
