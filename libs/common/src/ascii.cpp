/*
 * Trims ASCII white space from both ends of a view; a view of only white space becomes empty.
 */
#include "kv/ascii.h"

namespace kv {

std::string_view trim_ascii(std::string_view text) {
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(ws);
  return text.substr(b, e - b + 1);
}

}  // namespace kv
