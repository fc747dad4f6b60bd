// The key under which this library keeps one in-process lock per file: two spellings of
// one path ("a/../b", a relative and an absolute form) share their lock.
#pragma once

#include <filesystem>
#include <string>

namespace kv::config {

inline std::string path_key(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

}  // namespace kv::config
