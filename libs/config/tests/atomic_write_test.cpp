#include "kv/config/atomic_write.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"  // designated Config{} in tables

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/config/config_file.h"
#include "kv/testing/forked_child.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

namespace fs = std::filesystem;
using kv::testing::TempDir;
using kv::testing::names_starting_with;
using kv::testing::mode_of;
using kv::testing::read_file;
using kv::testing::write_file;

// Dates `p` (a link itself, not what it names) `minutes` back.
void age(const fs::path& p, int minutes) {
  const std::time_t then = std::time(nullptr) - minutes * 60;
  struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

std::string regex_escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

TEST(AtomicWrite, TheDeviceKeyFileIsOwnerOnlyAndAPlantedLinkIsNeverWrittenThrough) {
  enum class Planted { None, World, Link };
  for (Planted planted : {Planted::None, Planted::World, Planted::Link}) {
    TempDir dir;
    fs::path target = dir.path / "config.json", elsewhere = dir.path / "elsewhere";
    write_file(elsewhere, "keep me");
    std::vector<std::string> leftovers;
    // At the name earlier versions always used, and at a name of the form used now.
    for (const char* name : {"config.json.tmp", "config.json.tmp.Planted1"}) {
      if (planted == Planted::World) {
        write_file(dir.path / name, "half-written {");
        ::chmod((dir.path / name).c_str(), 0644);
      } else if (planted == Planted::Link) {
        fs::create_symlink(elsewhere, dir.path / name);
      }
      if (planted != Planted::None) leftovers.push_back(name);
    }
    ASSERT_TRUE(save_config({.api_key = "secret"}, target));
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(read_file(target), "{\n  \"api_key\": \"secret\"\n}");
    EXPECT_EQ(read_file(elsewhere), "keep me");  // a planted link is never written through
    EXPECT_EQ(mode_of(elsewhere), 0644u);
    // Just made, they may be other saves at work: left alone, and nothing of this save's.
    EXPECT_EQ(names_starting_with(dir.path, "config.json.tmp"), leftovers);
  }
}

TEST(AtomicWrite, ReplacesTheWholeContentWithoutAMode) {
  TempDir dir;
  write_file(dir.path / "tools.json", "a much longer old content than the new one");
  ASSERT_TRUE(atomic_write(dir.path / "tools.json", "[]"));
  EXPECT_EQ(read_file(dir.path / "tools.json"), "[]");
  EXPECT_EQ(mode_of(dir.path / "tools.json") & 0600, 0600u);
  EXPECT_EQ(names_starting_with(dir.path, "tools.json.tmp"), std::vector<std::string>{});
}

TEST(AtomicWrite, AFailedRenameKeepsTheTargetAndRemovesOnlyItsOwnTemporaryFile) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  fs::path target = dir.path / "config.json";
  fs::create_directory(target);
  write_file(target / "inside", "old");
  write_file(dir.path / "config.json.tmp.Another1", "another save's, at work");
  Status s = atomic_write(target, "{}", 0600);
  ASSERT_FALSE(s);
  EXPECT_TRUE(std::regex_match(s.error(), std::regex("could not rename " + regex_escaped(target.string()) +
                                                     R"(\.tmp\.[A-Za-z0-9]{8}: .* \(os error 21\))")))
      << s.error();
  EXPECT_EQ(read_file(target / "inside"), "old");
  EXPECT_EQ(names_starting_with(dir.path, "config.json.tmp"), std::vector<std::string>{"config.json.tmp.Another1"});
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

bool tiny_tmpfs(const fs::path& dir) { return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0; }

constexpr const char* kNoMounts =
    "needs root for a private mount namespace: as root, a folder's permission bits do not make a write fail";

// What a save under each condition answers, which temporary files are left and what the
// target holds: the error names the step that failed and this save's own temporary file,
// which is gone; a leftover of a killed save is removed when it can be, and then its
// space is there for the save.
TEST(AtomicWrite, AFailedStepIsNamedAndOnlyItsOwnTemporaryFileGoes) {
  enum class Folder { ReadOnly, Full };
  struct Case {
    const char* what;
    Folder folder;
    std::size_t killed_save_bytes;  // a stale temporary file of a killed save, 0: none
    std::size_t bytes;
    std::string want;  // a pattern of "answer|temporary files left|target"; {tmp} is this save's file
  } cases[] = {
      {"read-only", Folder::ReadOnly, 0, 2, R"(could not create {tmp}: Read-only file system \(os error 30\)\|\|old)"},
      {"read-only, with a leftover it cannot remove", Folder::ReadOnly, 10, 2,
       R"(could not create {tmp}: Read-only file system \(os error 30\)\|t\.json\.tmp\.Killed01\|old)"},
      {"full", Folder::Full, 0, 256 * 1024, R"(could not write {tmp}: No space left on device \(os error 28\)\|\|)"},
      {"full of a killed save's leftover", Folder::Full, 60 * 1024, 16 * 1024, R"(saved\|\|16384 bytes)"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path target = dir.path / "t.json", leftover = dir.path / "t.json.tmp.Killed01";
    auto plant = [&] {
      if (c.killed_save_bytes == 0) return;
      write_file(leftover, std::string(c.killed_save_bytes, 'k'));
      age(leftover, 11);
    };
    if (c.folder == Folder::ReadOnly) {
      write_file(target, "old");
      plant();
    }
    auto got = in_private_mounts(
        [&] { return c.folder == Folder::ReadOnly ? read_only_bind(dir.path) : tiny_tmpfs(dir.path); },
        [&] {
          if (c.folder == Folder::Full) plant();
          Status s = atomic_write(target, std::string(c.bytes, 'x'));
          std::string now = read_file(target);
          return (s ? std::string("saved") : s.error()) + "|" + joined(names_starting_with(dir.path, "t.json.tmp")) +
                 "|" + (now.size() == c.bytes ? std::to_string(now.size()) + " bytes" : now);
        });
    if (!got) GTEST_SKIP() << kNoMounts;
    std::string want = std::regex_replace(c.want, std::regex("\\{tmp\\}"),
                                          regex_escaped(target.string()) + "\\.tmp\\.[A-Za-z0-9]{8}");
    EXPECT_TRUE(std::regex_match(*got, std::regex(want))) << c.what << ": " << *got;
  }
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
  EXPECT_EQ(names_starting_with(dir.path, "policy.json.tmp"), std::vector<std::string>{});
}

// Many processes (the agent and quessel-invoke runs) saving one file at once: every save
// succeeds, and a reader meanwhile only ever finds one of the versions written, whole.
TEST(AtomicWrite, FortyProcessesSavingOneFileAllSucceedAndReadersSeeOnlyWholeVersions) {
  constexpr int kWriters = 40, kSaves = 25;
  TempDir dir;
  const fs::path target = dir.path / "update.json";
  std::vector<std::string> versions;
  for (int i = 0; i < kWriters; ++i) {
    versions.push_back("{\"writer\":" + std::to_string(i) + ",\"pad\":\"" + std::string(300 + 97 * i, 'x') + "\"}");
  }
  const std::set<std::string> written(versions.begin(), versions.end());

  // Every writer waits at `gate` until all are started; `running` reads end of file once
  // every writer has ended.
  int gate[2], running[2];
  ASSERT_EQ(::pipe(gate), 0);
  ASSERT_EQ(::pipe(running), 0);
  std::vector<std::unique_ptr<kv::testing::ForkedChild>> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back(std::make_unique<kv::testing::ForkedChild>([&, i]() -> int {
      ::close(gate[1]);
      ::close(running[0]);
      char c;
      (void)::read(gate[0], &c, 1);
      int failed = 0;
      for (int k = 0; k < kSaves; ++k) {
        if (Status s = atomic_write(target, versions[i]); !s) {
          if (failed++ == 0) std::fprintf(stderr, "writer %d: %s\n", i, s.error().c_str());
        }
      }
      return failed;
    }));
  }
  ::close(gate[0]);
  ::close(running[1]);
  ::close(gate[1]);  // all start

  int reads = 0, torn = 0;
  std::string bad;
  for (;;) {
    std::string text = read_file(target);
    if (!text.empty()) {
      ++reads;
      if (!written.contains(text) && torn++ == 0) bad = text.substr(0, 80);
    }
    struct pollfd p{running[0], POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) break;  // end of file: every writer has ended
  }
  ::close(running[0]);
  for (int i = 0; i < kWriters; ++i) {
    int status = writers[i]->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << i << " failed saves: " << status;
  }
  EXPECT_EQ(torn, 0) << bad;
  EXPECT_GT(reads, 0);
  EXPECT_TRUE(written.contains(read_file(target)));
  EXPECT_EQ(names_starting_with(dir.path, "update.json.tmp"), std::vector<std::string>{});
}

// A save removes the temporary files its target's killed saves left, and nothing that
// may still be at work or is not one of them.
TEST(AtomicWrite, ASaveRemovesOnlyItsTargetsStaleTemporaryFilesThatNoWriterHolds) {
  enum class Kind { File, Link, Folder };
  struct Case {
    const char* name;
    Kind kind;
    int minutes_old;
    bool held;  // locked by a writer at work
    bool removed;
  } cases[] = {
      {"t.json.tmp.Killed01", Kind::File, 11, false, true},
      {"t.json.tmp", Kind::File, 11, false, true},  // the one name earlier versions used
      {"t.json.tmp.Recent01", Kind::File, 9, false, false},
      {"t.json.tmp.Running1", Kind::File, 60, true, false},  // a writer stopped for an hour
      {"t.json.tmp.Linked01", Kind::Link, 11, false, false},
      {"t.json.tmp.Folder01", Kind::Folder, 11, false, false},
      {"t.json.tmpl", Kind::File, 11, false, false},          // not a temporary file of t.json
      {"u.json.tmp.Killed01", Kind::File, 11, false, false},  // another file's
  };
  TempDir dir;
  const fs::path elsewhere = dir.path / "elsewhere";
  write_file(elsewhere, "keep me");
  std::vector<int> holds;
  for (const Case& c : cases) {
    const fs::path p = dir.path / c.name;
    if (c.kind == Kind::File) write_file(p, "half-written");
    if (c.kind == Kind::Link) fs::create_symlink(elsewhere, p);
    if (c.kind == Kind::Folder) fs::create_directory(p);
    age(p, c.minutes_old);
    if (c.held) {
      int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::flock(fd, LOCK_EX), 0);
      holds.push_back(fd);
    }
  }
  ASSERT_TRUE(atomic_write(dir.path / "t.json", "{}"));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(fs::symlink_status(dir.path / c.name)), !c.removed) << c.name;
  }
  EXPECT_EQ(read_file(elsewhere), "keep me");
  for (int fd : holds) ::close(fd);
}

}  // namespace
}  // namespace kv::config
