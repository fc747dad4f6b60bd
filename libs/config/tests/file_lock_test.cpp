#include "kv/config/file_lock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kv/config/atomic_write.h"
#include "kv/testing/forked_child.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

namespace fs = std::filesystem;
using kv::testing::TempDir;
using kv::testing::mode_of;
using kv::testing::read_file;

// One read-modify-write: the file holds one line per change made.
bool add_line(const fs::path& path, const std::string& line) {
  auto lock = lock_file_for_update(path);
  return atomic_write(path, read_file(path) + line + "\n").ok();
}

std::size_t lines_in(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// Processes that each add their own changes to one file, several threads each, all at
// once: no change is lost to another.
TEST(FileLock, ChangesFromManyProcessesAndThreadsAreAllKept) {
  constexpr int kProcesses = 12, kThreads = 3, kChanges = 10;
  TempDir dir;
  const fs::path path = dir.path / "tools.json";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::unique_ptr<kv::testing::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<kv::testing::ForkedChild>([&, p]() -> int {
      ::close(gate[1]);
      char c;
      (void)::read(gate[0], &c, 1);
      std::atomic<int> failed{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int k = 0; k < kChanges; ++k) {
            if (!add_line(path, std::to_string(p) + "." + std::to_string(t) + "." + std::to_string(k))) ++failed;
          }
        });
      }
      for (auto& t : threads) t.join();
      return failed.load();
    }));
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (auto& child : children) {
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(lines_in(read_file(path)), static_cast<std::size_t>(kProcesses * kThreads * kChanges));
}

// Whether the kernel shows process `pid` waiting for an flock.
bool waits_for_a_lock(pid_t pid) {
  std::ifstream locks("/proc/locks");
  const std::string who = " " + std::to_string(pid) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("-> FLOCK") != std::string::npos && line.find(who) != std::string::npos) return true;
  }
  return false;
}

// A change may call a function that locks the same file again (set_tool_monitored reads
// through the first-run path, which locks too); the inner hold's end does not let
// another process in.
TEST(FileLock, TakenAgainOnTheSameThreadAndHeldUntilTheOutermostHoldEnds) {
  TempDir dir;
  const fs::path path = dir.path / "update.json";
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  kv::testing::ForkedChild other([&] {
    ::close(gate[1]);
    char c;
    (void)::read(gate[0], &c, 1);
    return add_line(path, "other") ? 0 : 1;
  });
  ::close(gate[0]);
  std::optional<FileLock> outer(lock_file_for_update(path));
  ASSERT_TRUE(add_line(path, "inner"));
  {
    auto again = lock_file_for_update(path);
    ASSERT_TRUE(add_line(path, "nested"));
  }
  ::close(gate[1]);
  // The other process is let go; its change waits (or, were the lock gone, is made).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!waits_for_a_lock(other.pid()) && read_file(path).find("other") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(add_line(path, "outer"));
  outer.reset();
  EXPECT_EQ(other.wait(), 0);
  EXPECT_EQ(read_file(path), "inner\nnested\nouter\nother\n");
}

// The lock file is made owner-only beside the file, in a folder made when missing; one
// that is not a plain file of its own (a link planted in its place) is never followed
// nor written, and the change still goes on.
TEST(FileLock, TheLockFileIsPrivateAndAPlantedOneIsNeverFollowed) {
  enum class Planted { None, Link, Folder };
  for (Planted planted : {Planted::None, Planted::Link, Planted::Folder}) {
    TempDir dir;
    const fs::path data = dir.path / "missing" / ".kestrelon", path = data / "config.json";
    const fs::path elsewhere = dir.path / "elsewhere";
    std::ofstream(elsewhere) << "keep me";
    ::chmod(elsewhere.c_str(), 0644);
    if (planted != Planted::None) fs::create_directories(data);
    if (planted == Planted::Link) fs::create_symlink(elsewhere, data / "config.json.lock");
    if (planted == Planted::Folder) fs::create_directory(data / "config.json.lock");
    ASSERT_TRUE(add_line(path, "changed"));
    EXPECT_EQ(read_file(path), "changed\n");
    EXPECT_EQ(read_file(elsewhere), "keep me");
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    if (planted == Planted::None) {
      EXPECT_EQ(mode_of(data / "config.json.lock"), 0600u);
      EXPECT_EQ(mode_of(data), 0700u);
      EXPECT_EQ(mode_of(dir.path / "missing"), 0700u);
    }
  }
}

}  // namespace
}  // namespace kv::config
