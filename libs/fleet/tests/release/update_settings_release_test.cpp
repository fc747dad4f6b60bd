// The update settings as a build for use compiles them (no KV_TESTING): the environment
// can neither swap the key that releases must be signed with nor point the agent at
// another public manifest or CA.
#include <gtest/gtest.h>

#include "kv/fleet/update_settings.h"
#include "kv/testing/scoped_env.h"

#ifdef KV_TESTING
#error "this test must be built as a build for use is"
#endif

TEST(UpdateSettingsRelease, EnvironmentOverridesAreIgnored) {
  kv::testing::ScopedEnv key("KESTRELON_UPDATE_PUBLIC_KEY", "dW50cnVzdGVkIGNvbW1lbnQ6IGF0dGFja2VyCg==");
  kv::testing::ScopedEnv manifest("KESTRELON_LATEST_MANIFEST_URL", "https://attacker.example/latest.json");
  EXPECT_EQ(kv::fleet::update_public_key(), KV_UPDATE_PUBLIC_KEY);
  EXPECT_EQ(kv::fleet::latest_manifest_url(), KV_LATEST_MANIFEST_URL);
}
