#include "kv/config/managed_config.h"

#include <gtest/gtest.h>

// Designated initialisers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <fstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

namespace fs = std::filesystem;
using Kind = ManagedValue::Kind;

TEST(ManagedEntries, StreamTheRootMembersInDocumentOrderWithDuplicates) {
  auto entries = parse_managed_entries(
      R"({"engine_url":"a","n":0,"big":9223372036854775807,"too_big":9223372036854775808,"neg":-1,)"
      R"("float":1.0,"t":true,"nil":null,"obj":{"engine_url":"nested"},"arr":["x"],"ENGINE_URL":"b","engine_url":"c"})");
  ASSERT_TRUE(entries);
  struct Want {
    const char* name;
    Kind kind;
    std::string text;
    std::uint64_t integer;
  } want[] = {
      {"engine_url", Kind::Text, "a", 0},  {"n", Kind::Integer, "", 0},
      {"big", Kind::Integer, "", 9223372036854775807ull},
      {"too_big", Kind::Other, "", 0},     {"neg", Kind::Other, "", 0},
      {"float", Kind::Other, "", 0},       {"t", Kind::Other, "", 0},
      {"nil", Kind::Other, "", 0},         {"obj", Kind::Other, "", 0},
      {"arr", Kind::Other, "", 0},         {"ENGINE_URL", Kind::Text, "b", 0},
      {"engine_url", Kind::Text, "c", 0},
  };
  ASSERT_EQ(entries->size(), std::size(want));
  for (size_t i = 0; i < entries->size(); ++i) {
    const auto& e = (*entries)[i];
    EXPECT_EQ(e.name, want[i].name) << i;
    EXPECT_EQ(e.value.kind, want[i].kind) << want[i].name;
    EXPECT_EQ(e.value.text, want[i].text) << want[i].name;
    EXPECT_EQ(e.value.integer, want[i].integer) << want[i].name;
  }
}

TEST(ManagedEntries, AnythingButOneJsonObjectIsRefused) {
  for (std::string doc : {"", "   ", "[]", "\"engine_url\"", "3", "null", "{\"a\":1} {}", "{\"a\":1", "{\"a\":1} x",
                          "\xEF\xBB\xBF{}", "{\"a\":\"\xC3\x28\"}", "{'a':1}"}) {
    EXPECT_FALSE(parse_managed_entries(doc)) << doc;
  }
  auto empty = parse_managed_entries(" {} \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

ManagedValue text(std::string t) { return {Kind::Text, std::move(t), 0}; }
ManagedValue integer(std::uint64_t v) { return {Kind::Integer, "", v}; }
ManagedValue other() { return {}; }

TEST(ManagedEntries, MatchedToTheSevenSettings) {
  const std::string L = "/etc/kestrelon/managed.json";
  struct Case {
    const char* what;
    std::vector<ManagedEntry> entries;
    ManagedConfiguration want;
  } cases[] = {
      {"no values", {}, {}},
      {"name case folds, value trimmed of Unicode white space",
       {{"Engine_URL", text(" \t\u00A0https://e.corp.example/api/v1\u3000\n")}},
       {.engine_url = "https://e.corp.example/api/v1"}},
      {"no expansion of environment references",
       {{"update_url", text("%PROGRAMDATA%\\x")}},
       {.update_url = "%PROGRAMDATA%\\x"}},
      {"updater_enabled takes integers as digits", {{"updater_enabled", integer(0)}}, {.updater_enabled = "0"}},
      {"updater_enabled 1", {{"updater_enabled", integer(1)}}, {.updater_enabled = "1"}},
      {"updater_enabled text kept", {{"UPDATER_ENABLED", text(" Yes ")}}, {.updater_enabled = "Yes"}},
      {"updater_enabled of another type",
       {{"updater_enabled", other()}},
       {.problems = {"`updater_enabled` in " + L + " has the wrong type; ignored"}}},
      {"engine_url as an integer",
       {{"ENGINE_URL", integer(5)}},
       {.problems = {"`engine_url` in " + L + " has the wrong type; ignored"}}},
      {"spaces only", {{"disclosure", text("   ")}}, {.problems = {"`disclosure` in " + L + " is empty; ignored"}}},
      {"trailing NULs are no part of a text",
       {{"triage_setting", text(std::string("local\0\0", 7))}, {"disclosure", text(std::string(" \0", 2))}},
       {.problems = {"`disclosure` in " + L + " is empty; ignored"}, .triage_setting = "local"}},
      {"not a setting, name as written",
       {{"EngineURL", text("x")}, {"", text("y")}, {" engine_url", text("z")}},
       {.problems = {"unknown key `EngineURL` in " + L + "; ignored", "unknown key `` in " + L + "; ignored",
                     "unknown key ` engine_url` in " + L + "; ignored"}}},
      {"the later of two values wins",
       {{"engine_url", text("https://a.example")}, {"ENGINE_URL", text("https://b.example")}},
       {.engine_url = "https://b.example"}},
      {"a later empty value keeps the earlier one",
       {{"engine_url", text("https://a.example")}, {"ENGINE_URL", text(" ")}},
       {.problems = {"`engine_url` in " + L + " is empty; ignored"}, .engine_url = "https://a.example"}},
      {"problems in order, good values still apply",
       {{"enrolment_token", text("tok")},
        {"x", text("1")},
        {"on_engine_unreachable", other()},
        {"on_engine_unreachable", text("hold")},
        {"disclosure", text("")}},
       {.problems = {"unknown key `x` in " + L + "; ignored",
                     "`on_engine_unreachable` in " + L + " has the wrong type; ignored",
                     "`disclosure` in " + L + " is empty; ignored"},
        .enrolment_token = "tok",
        .on_engine_unreachable = "hold"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(apply_managed_entries(c.entries, L), c.want) << c.what;
  }
}

// A private folder under /tmp (tests run as root, so it is root's) that policy files are
// written into with the mode a case needs.
struct PolicyDir : kv::testing::TempDir {
  fs::path write(const std::string& name, const std::string& content, mode_t mode = 0644) {
    fs::path p = path / name;
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

TEST(ManagedFile, MissingFileOrFolderIsAnUnmanagedMachine) {
  PolicyDir dir;
  EXPECT_EQ(read_managed_settings_from(dir.path / "managed.json"), ManagedConfiguration{});
  EXPECT_EQ(read_managed_settings_from(dir.path / "no-folder" / "managed.json"), ManagedConfiguration{});
  dir.write("file", "{}");
  EXPECT_EQ(read_managed_settings_from(dir.path / "file" / "managed.json"), ManagedConfiguration{});
}

TEST(ManagedFile, RootOwnedPolicyIsApplied) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  PolicyDir dir;
  fs::path p = dir.write("managed.json", R"({"Engine_URL":" https://e.corp.example/api/v1 ","EngineURL":"x"})");
  ManagedConfiguration want;
  want.engine_url = "https://e.corp.example/api/v1";
  want.problems = {"unknown key `EngineURL` in " + p.string() + "; ignored"};
  EXPECT_EQ(read_managed_settings_from(p), want);
}

TEST(ManagedFile, PolicyThatOthersCouldChangeIsRefusedWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  const std::string doc = R"({"engine_url":"https://e.corp.example/api/v1"})";
  struct Case {
    const char* what;
    mode_t file_mode;
    mode_t folder_mode;
    uid_t file_owner;
    uid_t folder_owner;
    const char* category;
  } cases[] = {
      {"file writable by others", 0646, 0755, 0, 0, "file writable by group or others"},
      {"file writable by group", 0664, 0755, 0, 0, "file writable by group or others"},
      {"file of another user", 0644, 0755, 65534, 0, "file not owned by root"},
      {"folder writable by others", 0644, 0777, 0, 0, "folder writable by group or others"},
      {"sticky shared folder", 0644, 01777, 0, 0, "folder writable by group or others"},
      {"folder of another user", 0644, 0755, 0, 65534, "folder not owned by root"},
  };
  for (auto& c : cases) {
    PolicyDir dir;
    fs::path sub = dir.path / "kestrelon";
    fs::create_directory(sub);
    fs::path p = sub / "managed.json";
    std::ofstream(p) << doc;
    ASSERT_EQ(::chmod(p.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chown(p.c_str(), c.file_owner, 0), 0);
    ASSERT_EQ(::chmod(sub.c_str(), c.folder_mode), 0);
    ASSERT_EQ(::chown(sub.c_str(), c.folder_owner, 0), 0);
    ManagedConfiguration want;
    want.problems = {"managed configuration at " + p.string() + " could not be read (" + c.category +
                     "); none of it was applied"};
    EXPECT_EQ(read_managed_settings_from(p), want) << c.what;
  }
}

TEST(ManagedFile, UnreadableOrInvalidFileIsOneProblem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  PolicyDir dir;
  auto problem = [](const fs::path& p, const char* category) {
    ManagedConfiguration c;
    c.problems = {unreadable_problem(p.string(), category)};
    return c;
  };
  fs::path bad = dir.write("bad.json", R"({"engine_url":"https://e.corp.example/api/v1",})");
  EXPECT_EQ(read_managed_settings_from(bad), problem(bad, "invalid data"));
  fs::path array = dir.write("array.json", R"([{"engine_url":"x"}])");
  EXPECT_EQ(read_managed_settings_from(array), problem(array, "invalid data"));
  fs::create_directory(dir.path / "folder.json");
  EXPECT_EQ(read_managed_settings_from(dir.path / "folder.json"), problem(dir.path / "folder.json", "is a directory"));
  fs::path long_name = dir.path / std::string(300, 'm');
  EXPECT_EQ(read_managed_settings_from(long_name), problem(long_name, "invalid filename"));
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0644), 0);
  EXPECT_EQ(read_managed_settings_from(dir.path / "fifo"), problem(dir.path / "fifo", "not a regular file"));
}

TEST(ManagedFile, EveryCallReadsTheFileAfresh) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  PolicyDir dir;
  fs::path p = dir.write("managed.json", R"({"disclosure":"masked"})");
  EXPECT_EQ(read_managed_settings_from(p).disclosure, "masked");
  dir.write("managed.json", R"({"disclosure":"metadata_only"})");
  EXPECT_EQ(read_managed_settings_from(p).disclosure, "metadata_only");
}

TEST(ManagedFile, TestBuildsMayRedirectThePath) {
  kv::testing::ScopedEnv path("KESTRELON_MANAGED_CONFIG_PATH", "/tmp/kv-elsewhere/managed.json");
  EXPECT_EQ(managed_config_path(), fs::path("/tmp/kv-elsewhere/managed.json"));
  path.set("");
  EXPECT_EQ(managed_config_path(), fs::path(KV_MANAGED_CONFIG_PATH));
}

}  // namespace
}  // namespace kv::config
