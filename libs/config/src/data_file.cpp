/*
 * Opens and reads a size-bounded regular file, and reports a missing file apart from a failure.
 * DataFile::open checks the file's type and its size against the limit before any read.
 * DataFile::read counts bytes as they arrive, so a file that grows past the limit still fails.
 * read_data_file joins the two into a whole-file read.
 */
#include "kv/config/data_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace kv::config {
namespace {

std::string too_large(std::size_t max_bytes) { return "larger than " + std::to_string(max_bytes) + " bytes"; }

}  // namespace

Result<std::optional<DataFile>> DataFile::open(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    // A missing file, or a missing folder on the path, counts as no file rather than as an error.
    if (e == ENOENT || e == ENOTDIR) return std::optional<DataFile>();
    return err(std::strerror(e));
  }
  // The DataFile is built before the checks so that its destructor closes the descriptor on every
  // early return.
  DataFile file(fd, 0, max_bytes);
  struct stat st{};
  if (::fstat(fd, &st) != 0) return err(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return err(std::strerror(EISDIR));
  if (!S_ISREG(st.st_mode)) return err("not a regular file");
  // The size checked here is only a first check and the hint for reserve; read enforces the limit
  // again.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return err(too_large(max_bytes));
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return std::optional<DataFile>(std::move(file));
}

DataFile::DataFile(DataFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), max_bytes_(other.max_bytes_), read_(other.read_) {}

DataFile& DataFile::operator=(DataFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
    max_bytes_ = other.max_bytes_;
    read_ = other.read_;
  }
  return *this;
}

DataFile::~DataFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> DataFile::read(char* out, std::size_t n) {
  for (;;) {
    ssize_t got = ::read(fd_, out, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return err(std::strerror(errno));
    }
    // The file may grow while it is read.
    read_ += static_cast<std::uint64_t>(got);
    // The running total includes every read, so once it passes max_bytes the call fails. For
    // example, with a 10-byte limit, reads of 8 and then 3 bytes fail on the second.
    if (read_ > max_bytes_) return err(too_large(max_bytes_));
    return static_cast<std::size_t>(got);
  }
}

Result<std::optional<std::string>> read_data_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = DataFile::open(path, max_bytes);
  if (!file) return err(file.error());
  if (!*file) return std::optional<std::string>();
  std::string text;
  text.reserve(static_cast<std::size_t>((*file)->size()));
  char buf[8192];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return err(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return std::optional<std::string>(std::move(text));
}

}  // namespace kv::config
