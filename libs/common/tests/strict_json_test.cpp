#include "kv/strict_json.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* text;
  bool valid;
};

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
                      Case{"{\"a\":[{\"b\":1,\"b\":2}]}", false}, Case{"{\"a\":1} \f", false}));

TEST(StrictJsonOrder, KeepsMemberOrder) {
  auto j = kv::parse_strict_json(R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"z":1,"a":2,"m":{"y":1,"b":2}})");
}

}  // namespace
