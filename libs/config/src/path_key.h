// One in-process value per file, under a key that two spellings of one path share
// ("a/../b", a relative and an absolute form): the atomic write's lock and the lock of a
// read-modify-write each keep theirs here.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace kv::config {

inline std::string path_key(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

// The T of `path`, made on first use. Never destroyed: a background thread (the activity
// summary's save) may still write while the process's statics are torn down at exit.
template <class T>
T& per_file(const std::filesystem::path& path) {
  static auto* registry_mu = new std::mutex;
  static auto* slots = new std::map<std::string, std::unique_ptr<T>>;
  std::lock_guard g(*registry_mu);
  auto& slot = (*slots)[path_key(path)];
  if (!slot) slot = std::make_unique<T>();
  return *slot;
}

}  // namespace kv::config
