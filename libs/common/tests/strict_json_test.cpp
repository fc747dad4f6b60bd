#include "kv/strict_json.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Case {
  const char* text;
  bool valid;
};

// A failing row names its text, not the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.valid ? "strict " : "not strict ") << ::testing::PrintToString(std::string(c.text));
}

class StrictJson : public ::testing::TestWithParam<Case> {};

TEST_P(StrictJson, AcceptsOnlyStrictDocuments) {
  EXPECT_EQ(kv::parse_strict_json(GetParam().text).has_value(), GetParam().valid) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StrictJson,
    ::testing::Values(Case{"{}", true}, Case{" \t\r\n{\"a\":1}\n ", true}, Case{"{\"a\":1,\"a\":2}", false},
                      Case{"{\"o\":{\"a\":1,\"a\":1}}", false}, Case{"{\"a\":1,\"b\":{\"a\":1}}", true},
                      Case{"{} x", false}, Case{"{}{}", false}, Case{"\xEF\xBB\xBF{}", false},
                      Case{"{\"a\":\"\xFF\"}", false}, Case{"", false}, Case{"[1,2,3]", true},
                      Case{"{\"a\":[{\"b\":1,\"b\":2}]}", false}, Case{"{\"a\":1} \f", false},
                      // A key given twice in another spelling, or after an object in between.
                      Case{"{\"a\":1,\"\\u0061\":2}", false}, Case{"{\"a\":{\"b\":1},\"a\":2}", false},
                      Case{"{\"\":1,\"\":2}", false}, Case{"{\"a\":1,\"a \":2,\"A\":3}", true},
                      Case{"{\"a\":{\"a\":{\"a\":1}},\"b\":[{\"a\":1},{\"a\":1}]}", true}));

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

// The error says what is wrong, in words a log reader can act on, and never carries the
// document itself (a line of the window link may be a megabyte).
TEST(StrictJsonWhy, TheErrorSaysWhatIsWrong) {
  const std::string long_text(100000, 'x');
  struct Row {
    std::string text;
    const char* why;  // the whole error, or its beginning when it ends in "..."
  } rows[] = {
      {R"({"a":1,"a":2})", "a repeated key"},
      {R"({"a":[{"b":1,"\u0062":2}]})", "a repeated key"},
      {R"({"n":1e309})", "a number out of range"},
      {"[-1e400]", "a number out of range"},
      {"\xEF\xBB\xBF{}", "a byte-order mark before the value"},
      {nested(kv::kMaxJsonDepth + 1, '[', ']'), "nested deeper than 256 levels"},
      {"not json", "not JSON: parse error at line 1, column 2: syntax error while parsing value - invalid literal"},
      {"{} x", "not JSON: parse error at line 1, column 4: syntax error while parsing value - invalid literal..."},
      {"{\"a\":\"\xFF\"}", "not JSON: parse error at line 1, column 7: syntax error while parsing value - "
                         "invalid string: ill-formed UTF-8 byte..."},
      {"", "not JSON: parse error at line 1, column 1: syntax error while parsing value - unexpected end of input..."},
      {"{\"a\":\"" + long_text + "\n\"}", "not JSON: parse error at line 2, column 0: syntax error while parsing "
                                          "value - invalid string: control character U+000A (LF)..."},
  };
  for (const Row& row : rows) {
    kv::Result<kv::ordered_json> doc = kv::read_strict_json(row.text);
    ASSERT_FALSE(doc) << row.why;
    std::string_view why = row.why;
    if (why.ends_with("...")) {
      why.remove_suffix(3);
      EXPECT_EQ(doc.error().substr(0, why.size()), why);
    } else {
      EXPECT_EQ(doc.error(), why);
    }
    EXPECT_LT(doc.error().size(), 200u) << doc.error();
    EXPECT_FALSE(kv::parse_strict_json(row.text)) << row.why;
  }
}

// Many members: the repeat is found wherever it sits, and the members keep their order.
std::string many_members(int n, int repeat_at) {
  std::string s = "{";
  for (int i = n; i-- > 0;) {
    int k = i == repeat_at ? n - 1 : i;
    s += (i == n - 1 ? "\"" : ",\"") + std::to_string(k) + "\":" + std::to_string(i);
  }
  return s + "}";
}

TEST(StrictJsonMany, FindsARepeatAmongManyMembersAndKeepsTheirOrder) {
  const int n = 5000;
  std::string text = many_members(n, -1);
  auto j = kv::parse_strict_json(text);
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), text);
  for (int at : {0, n / 2, n - 2}) EXPECT_FALSE(kv::parse_strict_json(many_members(n, at))) << at;
}

TEST(StrictJsonOrder, KeepsMemberOrder) {
  auto j = kv::parse_strict_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

TEST(StrictJsonDepth, RefusesNestingPastTheLimitWithoutCrashing) {
  EXPECT_TRUE(kv::parse_strict_json(nested(kv::kMaxJsonDepth, '[', ']')));
  EXPECT_FALSE(kv::parse_strict_json(nested(kv::kMaxJsonDepth + 1, '[', ']')));
  // What once ended the process through recursive copies and printing.
  EXPECT_FALSE(kv::parse_strict_json(nested(65000, '[', ']')));
  std::string objects;
  for (int i = 0; i < 65000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(65000, '}');
  EXPECT_FALSE(kv::parse_strict_json(objects));
}

}  // namespace
