/*
 * Tests the user-number helpers: the numeric tail of a SID in whoami output, and the FNV-1a hash
 * of the first usable user variable, read through an injected getenv. It also tests the per-user
 * ports and PAC names derived from that number.
 */
#include <gtest/gtest.h>

#include <map>

#include "kv/intercept/intercept.h"

namespace kv::intercept {
namespace {

// The last dash-separated field must be a decimal number that fits in 32 bits; a leading '+' is
// allowed. Quotes and spaces around the SID are ignored.
TEST(SidTail, TableOfWhoamiOutputs) {
  struct Case {
    std::string out;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"\"desktop-7\\ann\",\"S-1-5-21-3623811015-3361044348-30300820-1001\"\r\n", 1001},
      {"S-1-5-21-1-2-3-+42", 42},
      {"  \"S-1-5-21-1-2-3-4294967295\"  ", 4294967295u},
      {"\"x\",\"S-1-5-21-1-2-3-4294967296\"", std::nullopt},  // beyond 32 bits
      {"\"x\",\"S-1-5-21-1-2-3-10a\"", std::nullopt},
      {"\"x\",\"S-1-5-21-1-2-3-\"", std::nullopt},
      {"\"x\",\"ann\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_sid_tail(c.out), c.want) << c.out;
}

std::map<std::string, const char*>* g_env;
const char* fake_getenv(const char* name) {
  auto it = g_env->find(name);
  return it == g_env->end() ? nullptr : it->second;
}

// 2166136261 is the FNV-1a offset basis, the hash of no bytes. USER is tried before USERNAME. An
// empty USER ends the search with that empty hash, while a USER that is not valid text is skipped.
TEST(UserNumberFromEnv, FirstUsableVariableHashedWithFnv1a) {
  EXPECT_EQ(fnv1a32(""), 2166136261u);
  EXPECT_EQ(fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(fnv1a32("foobar"), 0xbf9cf968u);
  struct Case {
    std::map<std::string, const char*> env;
    std::uint32_t want;
  } cases[] = {
      {{}, 2166136261u},
      {{{"USERNAME", "ann"}}, fnv1a32("ann")},
      {{{"LOGNAME", "bob"}}, fnv1a32("bob")},
      {{{"USER", "carl"}, {"USERNAME", "ann"}}, fnv1a32("carl")},
      {{{"USER", ""}, {"USERNAME", "ann"}}, 2166136261u},               // set but empty
      {{{"USER", "\xff\xfe"}, {"USERNAME", "ann"}}, fnv1a32("ann")},    // not valid text
      {{{"USER", "j\xc3\xbcrgen"}}, fnv1a32("j\xc3\xbcrgen")},
  };
  for (auto& c : cases) {
    g_env = &c.env;
    EXPECT_EQ(user_number_from_env(fake_getenv), c.want);
  }
}

// Ports are 20000 + 3 * (id % 4000), plus 0, 1 and 2. So 1001 gives 23003, 5 and 4005 share 20015,
// and 3999 gives the top spare port, 31999.
TEST(UserPorts, DerivedFromTheNumber) {
  auto p = user_ports_for(1001);
  EXPECT_EQ(p.proxy_port, 23003);
  EXPECT_EQ(p.pac_port, 23004);
  EXPECT_EQ(p.spare_port, 23005);
  auto a = user_ports_for(5), b = user_ports_for(4005);
  EXPECT_EQ(a.proxy_port, 20015);
  EXPECT_EQ(b.proxy_port, 20015);
  EXPECT_EQ(b.pac_port, 20016);
  EXPECT_EQ(b.spare_port, 20017);
  EXPECT_EQ(user_ports_for(3999).spare_port, 31999);
  EXPECT_EQ(user_ports_for(4294967295u).proxy_port, 20000 + 3 * (4294967295u % 4000));
  EXPECT_EQ(pac_path(1001), "/u/1001/proxy.pac");
  EXPECT_EQ(pac_marker(1001), "// kestrelon-user: 1001");
}

TEST(UserPorts, ThisProcessUsesItsUid) {
  EXPECT_EQ(local_user_id(), static_cast<std::uint32_t>(::getuid()));
  auto p = user_ports();
  EXPECT_EQ(expected_pac_url(), "http://127.0.0.1:" + std::to_string(p.pac_port) + "/u/" +
                                    std::to_string(::getuid()) + "/proxy.pac");
}

}  // namespace
}  // namespace kv::intercept
