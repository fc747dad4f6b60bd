/*
 * Tests the two WebKit runtime helpers. scrub_inspector_environment must unset the variables under
 * the WEBKIT_INSPECTOR_ prefix, even names WebKit does not read today, and leave look-alikes in
 * place. missing_web_runtime returns the path of the first absent helper, or an empty string when
 * none is absent.
 */
#include "kv/platform/web_runtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::platform {
namespace {

TEST(InspectorEnvironment, EveryInspectorVariableGoesAndNothingElse) {
  // Both names WebKit reads, one it may read in a later release, and near misses.
  kv::testing::ScopedEnv server("WEBKIT_INSPECTOR_SERVER", "127.0.0.1:9222"),
      http_server("WEBKIT_INSPECTOR_HTTP_SERVER", "127.0.0.1:9223"), anything("WEBKIT_INSPECTOR_ANYTHING", ""),
      inspector("WEBKIT_INSPECTOR", "kept"), x_server("XWEBKIT_INSPECTOR_SERVER", "kept"),
      exec_path("WEBKIT_EXEC_PATH_FOR_TEST", "kept");
  scrub_inspector_environment();
  for (const char* gone : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_ANYTHING"}) {
    EXPECT_EQ(std::getenv(gone), nullptr) << gone;
  }
  for (const char* kept : {"WEBKIT_INSPECTOR", "XWEBKIT_INSPECTOR_SERVER", "WEBKIT_EXEC_PATH_FOR_TEST"}) {
    ASSERT_NE(std::getenv(kept), nullptr) << kept;
  }
}

TEST(WebRuntime, NamesTheFirstMissingHelper) {
  kv::testing::TempDir dir;
  // Unset here, so the helpers are looked for in the folder passed in.
  kv::testing::ScopedEnv exec_path("WEBKIT_EXEC_PATH", nullptr);
  EXPECT_EQ(missing_web_runtime(dir.path), (dir.path / "WebKitWebProcess").string());
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    // Both helpers exist and are marked executable, so the next check finds nothing missing.
    std::ofstream(dir.path / helper) << "#!/bin/sh\n";
    ::chmod((dir.path / helper).c_str(), 0755);
  }
  EXPECT_EQ(missing_web_runtime(dir.path), "");
  // The variable names where the helpers are, whatever the build found.
  exec_path.set((dir.path / "none").string());
  // The variable names a folder that does not exist, so the reported path is under that folder
  // instead of dir.path.
  EXPECT_EQ(missing_web_runtime(dir.path), (dir.path / "none" / "WebKitWebProcess").string());
}

}  // namespace
}  // namespace kv::platform
