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

std::string nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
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
