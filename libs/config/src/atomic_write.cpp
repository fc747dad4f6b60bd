#include "kv/config/atomic_write.h"

#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "kv/log.h"
#include "path_key.h"

namespace kv::config {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "quessel_shell_lib::config";
// A save's temporary file is "<file>.tmp.<8 letters or digits>" beside its target.
constexpr const char* kTemporarySuffix = ".tmp";

// Old enough that no save still at work can own it: the largest file the agent saves is
// written in well under a second. The age only covers the moment between a temporary
// file's creation and its writer's lock, and file systems without locks; a writer that
// is alive, however slow (a stopped process, a suspended machine), keeps its lock.
constexpr std::time_t kStaleAfterSeconds = 10 * 60;

Error os_error(const char* what, const fs::path& p, int e) {
  return err(std::string(what) + " " + p.string() + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")");
}

std::string temporary_prefix(const fs::path& path) { return path.filename().string() + kTemporarySuffix; }

// A name no other writer (of this process or another) is likely to pick; the exclusive
// creation settles the rare clash.
fs::path temporary_name(const fs::path& path) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[8];
  if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
    // Early in boot the pool may not be ready: the time and the process still tell
    // writers apart, and the creation never reuses a name.
    auto t = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
             (static_cast<std::uint64_t>(::getpid()) << 40);
    for (unsigned char& b : random) b = static_cast<unsigned char>(t >>= 7);
  }
  std::string name = temporary_prefix(path) + ".";
  for (unsigned char b : random) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  fs::path tmp = path;
  tmp.replace_filename(name);
  return tmp;
}

// The clean-up after a failed step: its own failure is only logged, so the error
// reported stays the one of the step that failed.
void remove_temporary(const fs::path& tmp) {
  if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return;
  const int e = errno;
  log::warn(kTarget, "could not remove the temporary file of a failed save",
            {log::display("path", tmp.string()), log::display("error", std::strerror(e))});
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary files of this target that a killed save left: ours, regular,
// older than kStaleAfterSeconds and locked by nobody (a live writer holds its file's
// lock until its rename). Also the one fixed name earlier versions used. Anything that
// does not fit is left alone; nothing here fails the save.
void sweep_stale_temporaries(const fs::path& path) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string prefix = temporary_prefix(path);
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || (name.size() > prefix.size() && name[prefix.size()] != '.')) continue;
    const fs::path candidate = it->path();
    struct stat seen{};
    if (::lstat(candidate.c_str(), &seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::getuid()) continue;
    if (std::time(nullptr) - seen.st_mtime < kStaleAfterSeconds) continue;
    // Opened for writing where it can be: some file systems lock only such descriptors.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fd = ::open(candidate.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{}, now{};
    if (::fstat(fd, &held) == 0 && same_file(held, seen) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::lstat(candidate.c_str(), &now) == 0 && same_file(now, seen) && ::unlink(candidate.c_str()) == 0) {
      log::info(kTarget, "removed the temporary file of an interrupted save",
                {log::display("path", candidate.string())});
    }
    ::close(fd);
  }
}

}  // namespace

Status atomic_write(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  std::lock_guard guard(per_file<std::mutex>(path));
  sweep_stale_temporaries(path);

  // A name of its own, created exclusively: never another writer's file, nor a link
  // planted in its place.
  fs::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    tmp = temporary_name(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0644));
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return os_error("could not create", tmp, errno);
  // Held until the rename is done, so a sweep by another process sees the file in use.
  // Where locks are not supported the sweep's age rule still spares it.
  (void)::flock(fd, LOCK_EX | LOCK_NB);
  auto fail = [&](const char* what, int e) -> Status {
    ::close(fd);
    remove_temporary(tmp);
    return os_error(what, tmp, e);
  };
  if (mode && ::fchmod(fd, *mode) != 0) return fail("could not set the mode of", errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("could not write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The flush is where a write's late failure shows (a full disk, an I/O error): after
  // it, closing has nothing left to report, so the descriptor, and its lock, stays open
  // through the rename.
  if (::fsync(fd) != 0) return fail("could not flush", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("could not rename", errno);
  ::close(fd);
  // The rename is durable only once the folder is flushed; a failure here is not reported.
  fs::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::success();
}

}  // namespace kv::config
