#include "kv/config/file_lock.h"

#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "kv/config/paths.h"
#include "kv/log.h"
#include "path_key.h"

namespace kv::config {

struct FileLock::Slot {
  std::recursive_mutex mu;
  // Both touched only while `mu` is held: how deep this thread's holds go, and the lock
  // file's descriptor while the outermost hold lasts.
  int depth = 0;
  int fd = -1;
};

namespace {

constexpr const char* kLockLog = "quessel_shell_lib::config";

void warn_unlocked(const std::filesystem::path& lock, const std::string& why) {
  log::warn(kLockLog, "changing a file without the lock between processes",
            {log::display("lock", lock.string()), log::display("error", why)});
}

// The lock file's descriptor, locked; -1 when there is none to be had.
int lock_between_processes(const std::filesystem::path& path) {
  std::filesystem::path lock = path;
  lock += ".lock";
  if (Status dir = create_private_dirs(path.parent_path()); !dir) {
    warn_unlocked(lock, dir.error());
    return -1;
  }
  // Never through a link, and never blocking on a FIFO planted in its place.
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    warn_unlocked(lock, std::strerror(errno));
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    warn_unlocked(lock, "not a regular file");
    return -1;
  }
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd);
    warn_unlocked(lock, std::strerror(e));
    return -1;
  }
  return fd;
}

}  // namespace

FileLock lock_file_for_update(const std::filesystem::path& path) {
  FileLock::Slot& slot = per_file<FileLock::Slot>(path);
  slot.mu.lock();
  if (slot.depth++ == 0) slot.fd = lock_between_processes(path);
  return FileLock(&slot);
}

FileLock::~FileLock() {
  if (!slot_) return;
  if (--slot_->depth == 0 && slot_->fd >= 0) {
    ::close(slot_->fd);
    slot_->fd = -1;
  }
  slot_->mu.unlock();
}

}  // namespace kv::config
