// Reading one of the data directory's small files (config.json, protection.json,
// window-state.json, tools.json, update.json, policy.json, entitlement.json). Whoever can
// write the folder can put anything there: the file is opened without blocking (a FIFO or
// a device in its place never stalls the caller), must be a regular file, and is refused
// past a size limit (the files are a few hundred bytes; a huge one must not cost memory
// and seconds on every read). Callers: each of those files' readers.
#pragma once

#include <cstddef>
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

}  // namespace kv::config
