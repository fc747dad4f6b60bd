// UTF-8 checks for text that comes from outside the agent (file names, log files).
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or code points
// above U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart, so a torn character costs one mark, not the text.
std::string utf8_lossy(std::string_view bytes);

}  // namespace kv
