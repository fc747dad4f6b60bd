#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Config{} in tables

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kv/config/atomic_write.h"
#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "kv/testing/forked_child.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

using kv::testing::TempDir;
using kv::testing::read_file;

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(ConfigJson, ExactBytes) {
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
  for (const Case& c : cases) {
    EXPECT_EQ(serialize_config(c.config), c.bytes);
    TempDir dir;
    ASSERT_TRUE(save_config(c.config, dir.path / "config.json"));
    EXPECT_EQ(read_file(dir.path / "config.json"), c.bytes);
    EXPECT_EQ(load_config(dir.path / "config.json"), c.config);
  }
}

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
    write(dir.path / "config.json", c.text);
    EXPECT_EQ(load_config(dir.path / "config.json"), c.expected) << c.text;
  }
  TempDir dir;
  EXPECT_EQ(load_config(dir.path / "missing.json"), Config{});
}

TEST(AtomicWrite, DeviceKeyFileIsOwnerOnlyWhateverTheLeftoverTemporaryFile) {
  enum class Leftover { None, World, Link };
  for (Leftover leftover : {Leftover::None, Leftover::World, Leftover::Link}) {
    TempDir dir;
    fs::path target = dir.path / "config.json", tmp = dir.path / "config.json.tmp", elsewhere = dir.path / "elsewhere";
    write(elsewhere, "keep me");
    if (leftover == Leftover::World) {
      write(tmp, "stale half-written {");
      ::chmod(tmp.c_str(), 0644);
    } else if (leftover == Leftover::Link) {
      fs::create_symlink(elsewhere, tmp);
    }
    ASSERT_TRUE(save_config({.api_key = "secret"}, target));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), "{\n  \"api_key\": \"secret\"\n}");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp)));
    EXPECT_EQ(read_file(elsewhere), "keep me");  // a planted link is never written through
    EXPECT_EQ(mode_of(elsewhere), 0644u);
  }
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  fs::path target = dir.path / "config.json";
  fs::create_directory(target);
  write(target / "inside", "old");
  Status s = atomic_write(target, "{}", 0600);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find("os error"), std::string::npos) << s.error();
  EXPECT_EQ(read_file(target / "inside"), "old");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "config.json.tmp")));
}

// Runs `body` in a child with a mount namespace of its own in which `dir` is replaced by
// `mount_it` (a read-only bind mount, a tiny tmpfs), and hands back the text it returns.
// None when the namespace cannot be made: that needs root, and as root a folder's
// permission bits would not stop a write, so nothing short of a mount makes one fail.
template <class Mount, class Body>
std::optional<std::string> in_private_mounts(Mount mount_it, Body body) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  kv::testing::ForkedChild child([&]() -> int {
    ::close(fds[0]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        !mount_it()) {
      return 2;
    }
    std::string out = body();
    return ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3;
  });
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = child.wait();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

bool read_only_bind(const fs::path& dir) {
  return ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

constexpr const char* kNoMounts =
    "needs root for a private mount namespace: as root, a folder's permission bits do not make a write fail";

TEST(AtomicWrite, AReadOnlyFolderNamesTheStepThatFailedAndTheTemporaryFilesRealState) {
  struct Case {
    bool leftover;  // a config.json.tmp of an interrupted write is there
    std::string want;
  } cases[] = {
      {false, "could not create {dir}/config.json.tmp: Read-only file system (os error 30)|no temporary file"},
      {true, "could not remove {dir}/config.json.tmp: Read-only file system (os error 30)|temporary file"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write(dir.path / "config.json", "{}");
    if (c.leftover) write(dir.path / "config.json.tmp", "{\"api");
    auto got = in_private_mounts([&] { return read_only_bind(dir.path); },
                                 [&] {
                                   Status s = save_config(Config{.api_key = "dk"}, dir.path / "config.json");
                                   return (s ? std::string("saved") : s.error()) + "|" +
                                          (fs::exists(dir.path / "config.json.tmp") ? "" : "no ") + "temporary file";
                                 });
    if (!got) GTEST_SKIP() << kNoMounts;
    std::string want = c.want;
    want.replace(want.find("{dir}"), 5, dir.path.string());
    EXPECT_EQ(*got, want);
    EXPECT_EQ(read_file(dir.path / "config.json"), "{}");
  }
}

TEST(AtomicWrite, AFullDiskNamesTheWriteAndLeavesNoTemporaryFile) {
  TempDir dir;
  auto got = in_private_mounts(
      [&] { return ::mount("tmpfs", dir.path.c_str(), "tmpfs", 0, "size=4k") == 0; },
      [&] {
        Status s = atomic_write(dir.path / "tools.json", std::string(256 * 1024, 'x'));
        return (s ? std::string("saved") : s.error()) + "|" + (fs::exists(dir.path / "tools.json.tmp") ? "" : "no ") +
               "temporary file";
      });
  if (!got) GTEST_SKIP() << kNoMounts;
  EXPECT_EQ(*got, "could not write " + (dir.path / "tools.json.tmp").string() +
                      ": No space left on device (os error 28)|no temporary file");
}

TEST(AtomicWrite, ReplacesTheWholeContentWithoutAMode) {
  TempDir dir;
  write(dir.path / "tools.json", "a much longer old content than the new one");
  ASSERT_TRUE(atomic_write(dir.path / "tools.json", "[]"));
  EXPECT_EQ(read_file(dir.path / "tools.json"), "[]");
  EXPECT_EQ(mode_of(dir.path / "tools.json") & 0600, 0600u);
}

TEST(AtomicWrite, TwoWritersOfOneFileInThisProcessNeverTrip) {
  TempDir dir;
  fs::path target = dir.path / "policy.json";
  const std::string a(5000, 'a'), b(7000, 'b');
  std::atomic<int> failures{0};
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 100; ++i) {
      if (!atomic_write(target, text)) ++failures;
    }
  };
  std::thread t1(writer, a), t2(writer, b);
  t1.join();
  t2.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final_text = read_file(target);
  EXPECT_TRUE(final_text == a || final_text == b);
  EXPECT_FALSE(fs::exists(dir.path / "policy.json.tmp"));
}

TEST(SaveConfig, CreatesMissingFoldersOwnerOnly) {
  TempDir dir;
  fs::path target = dir.path / "home" / ".kestrelon" / "config.json";
  ASSERT_TRUE(save_config({.base_url = "b"}, target));
  EXPECT_EQ(read_file(target), "{\n  \"base_url\": \"b\"\n}");
  EXPECT_EQ(mode_of(dir.path / "home" / ".kestrelon"), 0700u);
  EXPECT_EQ(mode_of(dir.path / "home"), 0700u);
}

TEST(SaveConfig, FolderTakenByAFileIsAnError) {
  TempDir dir;
  write(dir.path / "taken", "");
  EXPECT_FALSE(save_config({}, dir.path / "taken" / "config.json"));
}

TEST(Paths, DataDirIsInTheHomeFolder) {
  TempDir dir;
  kv::testing::ScopedEnv home("HOME", dir.path.c_str());
  EXPECT_EQ(config_json_path(), dir.path / ".kestrelon" / "config.json");
  EXPECT_EQ(logs_dir(), dir.path / ".kestrelon" / "logs");
  EXPECT_EQ(window_state_json_path(), dir.path / ".kestrelon" / "window-state.json");
  EXPECT_FALSE(fs::exists(data_dir()));  // computing a path creates nothing
  ASSERT_TRUE(ensure_data_dir());
  EXPECT_EQ(mode_of(data_dir()), 0700u);
  // A relative or empty HOME never makes the data folder relative to the working folder.
  for (const char* bad : {"", "relative/home"}) {
    home.set(bad);
    EXPECT_TRUE(data_dir().is_absolute()) << bad;
  }
}

}  // namespace
}  // namespace kv::config
