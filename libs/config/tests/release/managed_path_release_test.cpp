// The policy reader as a release build compiles it (no KV_TESTING): the environment can
// never redirect machine policy to a file a user controls.
#include <gtest/gtest.h>

#include "kv/config/managed_config.h"
#include "kv/testing/scoped_env.h"

#ifdef KV_TESTING
#error "this test must be built as a release build is"
#endif

TEST(ManagedPathRelease, EnvironmentOverrideIsIgnored) {
  kv::testing::ScopedEnv path("KESTRELON_MANAGED_CONFIG_PATH", "/tmp/kv-user-controlled/managed.json");
  EXPECT_EQ(kv::config::managed_config_path(), std::filesystem::path(KV_MANAGED_CONFIG_PATH));
}
