#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "testing/child_process.h"
#include "kv/strict_json.h"
#include "testing/test_support.h"
#include "desktop/window_state.h"

namespace kv::shell {
namespace {

using namespace testing;

// A process killed at any moment while it saves its files leaves each file either as
// it was or complete, never truncated: both are replaced by an atomic rename.
TEST(SaveUnderSigkill, FilesAreNeverTornOrTruncated) {
  TempHome home;
  fs::path config = home.data_dir() / "config.json", geometry = home.data_dir() / "window-state.json";
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pause_us(0, 3000);
  int seen = 0;
  for (int kill_no = 0; kill_no < 50; ++kill_no) {
    std::string before = read_file(config);
    pid_t pid = spawn_child({{"KV_TEST_CHILD", "save_loop"}, {"HOME", home.path().string()}}, home.path());
    ASSERT_GT(pid, 0);
    // Let the child get into its loop (it has replaced config.json at least once), then
    // kill it at a point of the loop that differs from run to run.
    for (int i = 0; i < 100000 && (read_file(config) == before || !fs::exists(geometry)); ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(rng)));
    ::kill(pid, SIGKILL);
    wait_child(pid, home.path());

    if (!fs::exists(config) || !fs::exists(geometry)) continue;
    ++seen;
    auto c = parse_strict_json(read_file(config));
    ASSERT_TRUE(c && c->is_object() && (*c)["api_key"].is_string()) << "config.json after kill " << kill_no << ":\n"
                                                                     << read_file(config);
    EXPECT_EQ((*c)["api_key"].get<std::string>().rfind("key-", 0), 0u);
    auto g = parse_geometry(read_file(geometry));
    ASSERT_TRUE(g.ok()) << "window-state.json after kill " << kill_no << ": " << read_file(geometry);
    EXPECT_GE(g->width, 900.0);
  }
  EXPECT_EQ(seen, 50);
}

}  // namespace
}  // namespace kv::shell
