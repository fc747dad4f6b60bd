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

// The sidecar's standard error, the single-instance hand-over and the log files share
// this repair. A character cut short costs one mark, not one per byte read of it; the
// cases are those where a per-byte repair and this one part ways, with the forms that
// are never valid (overlong, surrogate, past U+10FFFF) beside them.
TEST(Utf8, LossyTableWhereTheFormerRepairsDisagreed) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"\xF0\x9F\x9B\xA1", "\xF0\x9F\x9B\xA1"},                        // valid 4-byte
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                        // U+10FFFF, the last
      {"\xEE\x80\x80", "\xEE\x80\x80"},                                // U+E000, just past the surrogates
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong 3-byte
      {"\xF0\x80\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong 4-byte
      {"\xED\xBF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},              // lone low surrogate
      {"\xF5\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // lead byte past U+10FFFF
      {"a\xF0\x9F\x9B", "a\xEF\xBF\xBD"},                                 // 4-byte cut at the end
      {"\xF0\x9F\x9Bx", "\xEF\xBF\xBDx"},                                 // 4-byte cut in the middle
      {"\xE2\x80\xE2\x80\xA2", "\xEF\xBF\xBD\xE2\x80\xA2"},                  // cut, then a whole one
      {"\xC2", "\xEF\xBF\xBD"},                                          // a lone lead byte
      {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                              // stray continuations
      {"\xC2\xC2\xA9", "\xEF\xBF\xBD\xC2\xA9"},                              // a lead byte restarts
  };
  for (const Case& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace kv
