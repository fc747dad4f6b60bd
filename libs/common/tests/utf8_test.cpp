#include <gtest/gtest.h>

#include "kv/utf8.h"

namespace kv {
namespace {

TEST(Utf8, LossyReplacesEachIllFormedPartOnce) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
    bool valid;
  } cases[] = {
      {"plain", "plain", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9B\xA1", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x9B\xA1", true},
      {"torn \xE2\x80", "torn " + R, false},             // a character cut at the end
      {"\xE2\x80x", R + "x", false},                     // cut in the middle
      {"\xC0\xAF", R + R, false},                        // overlong
      {"\xED\xA0\x80", R + R + R, false},                // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, false},        // above U+10FFFF
      {"\xFF", R, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
  }
}

}  // namespace
}  // namespace kv
