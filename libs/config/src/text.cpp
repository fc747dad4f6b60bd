/*
 * Trims Unicode white space from both ends of UTF-8 text and lower-cases it, either ASCII letters
 * only or a fixed set of Unicode ranges. decode turns bytes into code points and encode turns them
 * back, and both public walkers go through decode. Malformed bytes are never rejected: trimming
 * stops at them and unicode_lower copies them through unchanged.
 */
#include "kv/config/text.h"

#include <cstdint>

namespace kv::config {
namespace {

// Lies above 0x10FFFF, so no character that decode accepts can equal it.
constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes the UTF-8 character at `i`; kInvalid with length 1 for a malformed byte.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  // Reads bytes as unsigned, so the masks and comparisons against 0x80 and above work whether char
  // is signed or not.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80) return c;
  size_t n;
  char32_t cp;
  // The lead byte's high bits give the length; for example 0xC3 & 0xE0 is 0xC0, so n is 2 and cp
  // starts as 0x03.
  if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
  else return kInvalid;
  // A sequence cut off by the end of the text is invalid, so the loop never reads past the view.
  if (i + n > s.size()) return kInvalid;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return kInvalid;
    // Each continuation byte adds six bits; for example C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms and surrogates are not characters.
  static constexpr char32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
  // min_for[n] is the smallest code point that needs n bytes, so C0 80 decodes to 0, which is
  // below 0x80, and is refused.
  if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = n;
  return cp;
}

void encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Matches Unicode's White_Space property.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// In alternating ranges the upper-case letter sits on one parity and its lower case follows at the
// next code point; already-lower letters fall through unchanged.
bool even(char32_t c) { return c % 2 == 0; }

// Unicode's simple lower-case mapping for the ranges named in the header.
char32_t lower_one(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c < 0x80) return c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x12F && even(c)) return c + 1;
  if (c >= 0x132 && c <= 0x137 && even(c)) return c + 1;
  if (c >= 0x139 && c <= 0x148 && !even(c)) return c + 1;
  if (c >= 0x14A && c <= 0x177 && even(c)) return c + 1;
  if (c == 0x178) return 0xFF;
  if (c >= 0x179 && c <= 0x17E && !even(c)) return c + 1;
  if (c == 0x386) return 0x3AC;
  // For example 0x388 + 37 = 0x3AD.
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x460 && c <= 0x481 && even(c)) return c + 1;
  if (c >= 0x48A && c <= 0x4BF && even(c)) return c + 1;
  if (c == 0x4C0) return 0x4CF;
  if (c >= 0x4C1 && c <= 0x4CE && !even(c)) return c + 1;
  if (c >= 0x4D0 && c <= 0x52F && even(c)) return c + 1;
  if (c >= 0x531 && c <= 0x556) return c + 48;
  if (c >= 0x1E00 && c <= 0x1E95 && even(c)) return c + 1;
  // This is a one-character mapping, so no length change is needed.
  if (c == 0x1E9E) return 0xDF;
  if (c >= 0x1EA0 && c <= 0x1EFF && even(c)) return c + 1;
  if (c == 0x2126) return 0x3C9;
  if (c == 0x212A) return 'k';
  if (c == 0x212B) return 0xE5;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 32;
  // Code points outside every range, including those that are already lower case, come back as
  // they are.
  return c;
}

}  // namespace

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t len;
    char32_t c = decode(text, begin, len);
    // A malformed byte counts as non-space, so trimming stops at it.
    if (c == kInvalid || !is_white_space(c)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the first byte of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t len;
    char32_t c = decode(text, start, len);
    // start + len != end rejects a character that does not end exactly at end, such as a lone
    // continuation byte, and trimming stops there.
    if (c == kInvalid || start + len != end || !is_white_space(c)) break;
    end = start;
  }
  // The result is a view into text. Text made only of white space gives an empty view, because
  // begin reaches text.size().
  return text.substr(begin, end - begin);
}

// Only bytes 'A' to 'Z' change, so bytes of multi-byte UTF-8 characters (0x80 and above) stay
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  // This is only a guess at the size: the output can grow (0x130 takes two bytes in and three out)
  // or shrink (0x212A takes three bytes in and one out).
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = decode(text, i, len);
    if (c == kInvalid) {
      // Here len is 1, so exactly one raw byte is copied and the walk goes on.
      out += text[i];
    } else if (c == 0x130) {
      // Handled before lower_one because its lower case is two characters, which lower_one cannot
      // return.
      out += "i\xCC\x87";
    } else {
      encode(lower_one(c), out);
    }
    i += len;
  }
  return out;
}

}  // namespace kv::config
