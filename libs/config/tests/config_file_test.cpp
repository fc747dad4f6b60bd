/*
 * Checks the config file's exact JSON bytes, the round trip through save_config and load_config,
 * and where the data folder lives under HOME. A file that is missing or in any way malformed loads
 * as the default Config instead of failing. Saving creates missing folders owner-only.
 */
#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Config{} in tables

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

using kv::testing::TempDir;
using kv::testing::mode_of;
using kv::testing::read_file;
using kv::testing::write_file;

TEST(ConfigJson, ExactBytes) {
  // Fields appear only when set, and an empty string still counts as set. They come in the order
  // base_url, api_key, dashboard_url, indented two spaces, with no trailing newline. Quotes and
  // backslashes are escaped and non-ASCII stays as UTF-8.
  struct Case {
    Config config;
    const char* bytes;
  } cases[] = {
      {{}, "{}"},
      {{.api_key = "kt_live_1"}, "{\n  \"api_key\": \"kt_live_1\"\n}"},
      {{.base_url = ""}, "{\n  \"base_url\": \"\"\n}"},
      {{.base_url = "https://e.example/api/v1", .api_key = "k", .dashboard_url = "https://d.example"},
       "{\n  \"base_url\": \"https://e.example/api/v1\",\n  \"api_key\": \"k\",\n  \"dashboard_url\": "
       "\"https://d.example\"\n}"},
      {{.api_key = "q\"\\\u00e9"}, "{\n  \"api_key\": \"q\\\"\\\\\u00e9\"\n}"},
  };
  // Each case is checked three ways: the serialized bytes, the bytes save_config writes, and that
  // loading the file gives the same Config back.
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_config(c.config), c.bytes);
    TempDir dir;
    ASSERT_TRUE(save_config(c.config, dir.path / "config.json"));
    EXPECT_EQ(read_file(dir.path / "config.json"), c.bytes);
    EXPECT_EQ(load_config(dir.path / "config.json"), c.config);
  }
}

// Unknown keys and null values are ignored. Any fault (a duplicate key, a wrong type, trailing
// text, a byte-order mark, bad UTF-8, an empty file or a non-object) turns the whole file into the
// default, never a partial Config. For example, the duplicate api_key case loads as {} even though
// both values are strings.
TEST(ConfigJson, LenientAndStrictReading) {
  struct Case {
    std::string text;
    Config expected;
  } cases[] = {
      {"{\"api_key\":\"k\",\"other\":[1,{\"x\":2}]}", {.api_key = "k"}},
      {" \t\r\n{\"base_url\":\"b\",\"api_key\":null}\n ", {.base_url = "b"}},
      {"{\"base_url\":\"\"}", {.base_url = ""}},
      {"{\"api_key\":\"a\",\"api_key\":\"b\"}", {}},       // given twice
      {"{\"base_url\":1,\"api_key\":\"k\"}", {}},           // wrong type
      {"{\"api_key\":\"k\"} x", {}},                       // trailing text
      {"\xEF\xBB\xBF{\"api_key\":\"k\"}", {}},             // byte-order mark
      {"", {}},
      {"{\"api_key\":\"\xC3\"}", {}},                      // not UTF-8
      {"[\"k\"]", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.path / "config.json", c.text);
    EXPECT_EQ(load_config(dir.path / "config.json"), c.expected) << c.text;
  }
  TempDir dir;
  // A missing file also loads as the default.
  EXPECT_EQ(load_config(dir.path / "missing.json"), Config{});
}

TEST(SaveConfig, CreatesMissingFoldersOwnerOnly) {
  TempDir dir;
  fs::path target = dir.path / "home" / ".kestrelon" / "config.json";
  ASSERT_TRUE(save_config({.base_url = "b"}, target));
  EXPECT_EQ(read_file(target), "{\n  \"base_url\": \"b\"\n}");
  // Every folder the save had to create is 0700, not only the innermost one.
  EXPECT_EQ(mode_of(dir.path / "home" / ".kestrelon"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "home"), 0700u);
}

TEST(SaveConfig, FolderTakenByAFileIsAnError) {
  TempDir dir;
  write_file(dir.path / "taken", "");
  // A file standing where a folder is needed makes the save fail instead of writing somewhere
  // else.
  EXPECT_FALSE(save_config({}, dir.path / "taken" / "config.json"));
}

TEST(Paths, DataDirIsInTheHomeFolder) {
  TempDir dir;
  kv::testing::ScopedEnv home("HOME", dir.path.c_str());
  EXPECT_EQ(config_json_path(), dir.path / ".kestrelon" / "config.json");
  EXPECT_EQ(logs_dir(), dir.path / ".kestrelon" / "logs");
  EXPECT_EQ(window_state_json_path(), dir.path / ".kestrelon" / "window-state.json");
  EXPECT_FALSE(fs::exists(data_dir()));  // computing a path creates nothing
  // Only this call creates the folder, and it creates it owner-only.
  ASSERT_TRUE(ensure_data_dir());
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  // A relative or empty HOME never makes the data folder relative to the working folder.
  for (const char* bad : {"", "relative/home"}) {
    home.set(bad);
    // Only absoluteness is checked, not which fallback folder is used.
    EXPECT_TRUE(data_dir().is_absolute()) << bad;
  }
}

}  // namespace
}  // namespace kv::config
