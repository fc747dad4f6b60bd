// Decompression of the compiled-in assets, on request: the table keeps only the
// brotli bytes so the program carries the front end at a fraction of its size.
#include <brotli/decode.h>

#include "kv/platform/assets.h"

namespace kv::platform {

const AssetEntry* AssetTable::find(std::string_view path) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].path == path) return &entries[i];
  }
  return nullptr;
}

std::optional<std::string> AssetTable::read(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (!entry) return std::nullopt;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t avail_in = entry->compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(entry->compressed.data());
  BrotliDecoderResult rc = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buf[16384];
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    rc = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Trailing bytes after the end of the stream mean the entry is not what was built.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace kv::platform
