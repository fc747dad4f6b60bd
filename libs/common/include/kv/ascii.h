// ASCII white-space trimming for the output of system tools and the sidecar's error
// text (the interception probes and the protection switch read them).
#pragma once

#include <string_view>

namespace kv {

// `text` without leading and trailing ASCII white space (space, \t, \r, \n, \v, \f).
std::string_view trim_ascii(std::string_view text);

}  // namespace kv
