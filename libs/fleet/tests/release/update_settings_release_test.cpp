// The update settings as a build for use compiles them (no KV_TESTING): the environment
// can neither swap the key that releases must be signed with nor point the agent at
// another public manifest or CA.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "kv/fleet/update_settings.h"

#ifdef KV_TESTING
#error "this test must be built as a build for use is"
#endif

TEST(UpdateSettingsRelease, EnvironmentOverridesAreIgnored) {
  ::setenv("KESTRELON_UPDATE_PUBLIC_KEY", "dW50cnVzdGVkIGNvbW1lbnQ6IGF0dGFja2VyCg==", 1);
  ::setenv("KESTRELON_LATEST_MANIFEST_URL", "https://attacker.example/latest.json", 1);
  EXPECT_EQ(kv::fleet::update_public_key(), KV_UPDATE_PUBLIC_KEY);
  EXPECT_EQ(kv::fleet::latest_manifest_url(), KV_LATEST_MANIFEST_URL);
}
