// Reading one of the data directory's files (config.json, protection.json,
// window-state.json, tools.json, update.json, policy.json, entitlement.json, and the
// activity summary). Whoever can write the folder can put anything there: the file is
// opened without blocking (a FIFO or a device in its place never stalls the caller), must
// be a regular file, and is refused past a size limit (the JSON files are a few hundred
// bytes; a huge one must not cost memory and seconds on every read). Callers: each of
// those files' readers; the activity summary, several MB, is read in parts (DataFile):
// a buffer holding all of it would be written through only once, at a page fault per
// 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "kv/result.h"

namespace kv::config {

// 1 MiB.
inline constexpr std::size_t kMaxDataFileBytes = std::size_t{1} << 20;

// The file's bytes; nullopt when it does not exist (nor does its folder); an error text
// ("not a regular file", "larger than 1048576 bytes" or the system's reason) otherwise.
Result<std::optional<std::string>> read_data_file(const std::filesystem::path& path,
                                                  std::size_t max_bytes = kMaxDataFileBytes);

// A data file open for reading in parts, checked as read_data_file checks it.
class DataFile {
 public:
  // nullopt and errors as read_data_file.
  static Result<std::optional<DataFile>> open(const std::filesystem::path& path,
                                              std::size_t max_bytes = kMaxDataFileBytes);
  DataFile(DataFile&& other) noexcept;
  DataFile& operator=(DataFile&& other) noexcept;
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;
  ~DataFile();

  // The size when opened.
  std::uint64_t size() const { return size_; }
  // Up to `n` more bytes into `out`; 0 at the end. An error when reading fails or the file
  // has grown past the limit since it was opened.
  Result<std::size_t> read(char* out, std::size_t n);

 private:
  DataFile(int fd, std::uint64_t size, std::size_t max_bytes) : fd_(fd), size_(size), max_bytes_(max_bytes) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::size_t max_bytes_ = 0;
  std::uint64_t read_ = 0;
};

}  // namespace kv::config
