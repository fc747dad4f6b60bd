#include "kv/config/atomic_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

#include "kv/log.h"

namespace kv::config {
namespace {

std::mutex& lock_for(const std::filesystem::path& path) {
  // Never destroyed: a background thread (the activity summary's save) may still write
  // while the process's statics are torn down at exit.
  static auto* registry_mu = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>;
  std::lock_guard g(*registry_mu);
  auto& slot = (*locks)[std::filesystem::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

Error os_error(const char* what, const std::filesystem::path& p, int e) {
  return err(std::string(what) + " " + p.string() + ": " + std::strerror(e) + " (os error " + std::to_string(e) + ")");
}

// The clean-up after a failed step: its own failure is only logged, so the error
// reported stays the one of the step that failed.
void remove_temporary(const std::filesystem::path& tmp) {
  if (::unlink(tmp.c_str()) == 0 || errno == ENOENT) return;
  const int e = errno;
  log::warn("quessel_shell_lib::config", "could not remove the temporary file of a failed save",
            {log::display("path", tmp.string()), log::display("error", std::strerror(e))});
}

}  // namespace

Status atomic_write(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  std::lock_guard guard(lock_for(path));
  std::filesystem::path tmp = path;
  tmp += ".tmp";

  // A leftover temporary file (or a link planted in its place) is removed, never
  // followed or reused: the new one is created exclusively. A removal can fail for a
  // file that is not there (a read-only folder refuses it all the same); only when the
  // creation then finds the file in place is the removal what failed.
  const int removal_error = ::unlink(tmp.c_str()) != 0 && errno != ENOENT ? errno : 0;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode.value_or(0644));
  if (fd < 0) {
    const int e = errno;
    if (e == EEXIST && removal_error) return os_error("could not remove", tmp, removal_error);
    return os_error("could not create", tmp, e);
  }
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
  if (::fsync(fd) != 0) return fail("could not flush", errno);
  if (::close(fd) != 0) {
    int e = errno;
    remove_temporary(tmp);
    return os_error("could not close", tmp, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    remove_temporary(tmp);
    return os_error("could not rename", tmp, e);
  }
  // The rename is durable only once the folder is flushed; a failure here is not reported.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status::success();
}

}  // namespace kv::config
