#include "kv/config/text.h"

#include <gtest/gtest.h>

namespace kv::config {
namespace {

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \t\n\r\v\f", ""},
      {"\u00A0\u2003x y\u3000\u2029", "x y"},
      {"\u0085a\u1680", "a"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero-width space is not white space
      {"\xFF x \xFF", "\xFF x \xFF"},      // malformed bytes stop the trim
      {" \xC3\xA9 ", "\xC3\xA9"},
  };
  for (auto& c : cases) EXPECT_EQ(trim_unicode(c.in), c.out) << c.in;
}

TEST(Text, LowerCasings) {
  EXPECT_EQ(ascii_lower("Metadata-ONLY \xC3\x89"), "metadata-only \xC3\x89");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"LOCAL-Only", "local-only"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},         // ÉTÉ
      {"\xC5\xB8", "\xC3\xBF"},                           // Ÿ
      {"\xC4\xB0", "i\xCC\x87"},                          // İ becomes i + combining dot
      {"\xE2\x84\xAA", "k"},                              // KELVIN SIGN
      {"\xCE\xA3\xCE\x86", "\xCF\x83\xCE\xAC"},           // ΣΆ
      {"\xD0\x81\xD0\xAF", "\xD1\x91\xD1\x8F"},           // ЁЯ
      {"\xEF\xBC\xAC\xEF\xBD\x8F", "\xEF\xBD\x8C\xEF\xBD\x8F"},  // full-width Lo
      {"\xE1\xBA\x9E", "\xC3\x9F"},                       // capital sharp s
      {"a\xFF" "B", "a\xFF" "b"},
  };
  for (auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv::config
