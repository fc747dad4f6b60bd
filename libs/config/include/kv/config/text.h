// Text helpers shared by the managed-configuration reader and the settings resolver:
// trimming of Unicode white space and the two lower-casings the settings use. Texts
// are UTF-8; bytes that are not valid UTF-8 are kept as they are.
#pragma once

#include <string>
#include <string_view>

namespace kv::config {

// Removes characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode(std::string_view text);

// Lower-cases A-Z only; every other byte is kept.
std::string ascii_lower(std::string_view text);

// Lower-cases by Unicode's default mapping for the scripts a setting could plausibly be
// typed in (Latin, Greek, Cyrillic, Armenian, full-width Latin) and the letter-like
// symbols that lower-case into them (KELVIN SIGN to "k", OHM SIGN to omega, ANGSTROM
// SIGN to a-ring); U+0130 becomes "i" followed by U+0307, as Unicode specifies.
// Characters outside these ranges are kept.
std::string unicode_lower(std::string_view text);

}  // namespace kv::config
