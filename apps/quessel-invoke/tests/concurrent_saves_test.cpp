// Saves of the settings files from many quessel-invoke runs at once, as the agent, its
// window and a user's scripts may make them: every run succeeds, every file still
// reads, and no run's change is lost to another's.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kv/strict_json.h"
#include "kv/testing/temp_dir.h"
#include "kv_test_paths.h"

namespace {

namespace fs = std::filesystem;

struct Started {
  FILE* pipe = nullptr;
  std::string what;
};

TEST(ConcurrentSaves, FortyUpdateSettingsAndFortyToolChangesAtOnceAllSucceedAndAllAreKept) {
  constexpr int kRuns = 40;
  kv::testing::TempDir dir;
  const fs::path home = dir.path / "home", data = home / ".kestrelon";
  fs::create_directories(home);
  const std::string env = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                          "' KESTRELON_MANAGED_CONFIG_PATH='" + (dir.path / "no-policy.json").string() +
                          "' KESTRELON_HEADLESS_LOG='" + (dir.path / "headless.jsonl").string() + "' '" KV_BIN_DIR
                          "/quessel-invoke' ";

  // Each update run saves a version of its own; each tool run excludes a tool of its own
  // (tools.json does not exist yet: the first of them writes the catalogue's first-run
  // list, which no later change may lose either).
  std::set<std::pair<std::string, std::string>> versions;
  std::vector<Started> runs;
  for (int i = 0; i < kRuns; ++i) {
    const std::string mode = i % 2 ? "notify" : "off", channel = "channel-" + std::to_string(i);
    versions.insert({mode, channel});
    const std::string update = R"({"mode":")" + mode + R"(","channel":")" + channel + R"("})";
    const std::string tool = R"({"name":"Tool )" + std::to_string(i) + R"(","monitored":false})";
    for (const std::string& command : {"set_update_settings '" + update + "'", "set_tool_monitored '" + tool + "'"}) {
      FILE* p = ::popen((env + command + " 2>&1").c_str(), "r");
      ASSERT_NE(p, nullptr);
      runs.push_back({p, command});
    }
  }
  int failed = 0;
  for (Started& run : runs) {
    std::string out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), run.pipe)) > 0;) out.append(buf.data(), n);
    const int status = ::pclose(run.pipe);
    const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && out == "null\n";
    if (!ok) ++failed;
    EXPECT_TRUE(ok) << run.what << ": " << out;
  }
  EXPECT_EQ(failed, 0);

  auto update = kv::parse_strict_json(kv::testing::read_file(data / "update.json"));
  ASSERT_TRUE(update && update->is_object()) << kv::testing::read_file(data / "update.json");
  EXPECT_TRUE(versions.contains({(*update)["mode"].get<std::string>(), (*update)["channel"].get<std::string>()}))
      << update->dump();

  auto tools = kv::parse_strict_json(kv::testing::read_file(data / "tools.json"));
  ASSERT_TRUE(tools && tools->is_object() && (*tools)["unmonitored"].is_array()) << kv::testing::read_file(data / "tools.json");
  std::multiset<std::string> excluded;
  for (const auto& name : (*tools)["unmonitored"]) excluded.insert(name.get<std::string>());
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(excluded.count("Tool " + std::to_string(i)), 1u) << i;
  // The first-run list is there too: every catalogue tool still reads as excluded.
  FILE* list = ::popen((env + "list_tools 2>/dev/null").c_str(), "r");
  ASSERT_NE(list, nullptr);
  std::string listed;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), list)) > 0;) listed.append(buf.data(), n);
  ASSERT_EQ(::pclose(list), 0);
  auto rows = kv::parse_strict_json(listed);
  ASSERT_TRUE(rows && rows->is_array() && !rows->empty()) << listed;
  for (const auto& row : *rows) EXPECT_FALSE(row["monitored"].get<bool>()) << row.dump();
  EXPECT_EQ(excluded.size(), rows->size() + kRuns);

  // Every run's temporary file went with its rename.
  std::vector<std::string> temporaries;
  for (const auto& e : fs::directory_iterator(data)) {
    if (e.path().filename().string().find(".tmp") != std::string::npos) temporaries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(temporaries, std::vector<std::string>{});
}

}  // namespace
