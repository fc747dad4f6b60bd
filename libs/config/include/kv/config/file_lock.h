// The lock every read-modify-write of one of the agent's files holds (config.json,
// tools.json, update.json, policy.json), so that two changes never lose one another,
// whether they come from two threads of one process or from two processes (the agent
// and a quessel-invoke, or several of either).
//
// Between processes it is an flock on "<file>.lock" beside the file (created 0600, kept
// for the next change; a lock file rather than the folder because some network file
// systems lock only a descriptor open for writing). Within a process a mutex per file
// comes first, since such file systems let one process's descriptors share a lock. It is
// re-entrant on one thread: a change may call a function that locks the same file.
//
// Held only across reading, changing and saving, never across a wait for the network.
// When the lock file cannot be made or locked (a read-only folder, a file system without
// locks) the change goes on under the in-process lock alone; that is logged.
#pragma once

#include <filesystem>

namespace kv::config {

class FileLock {
 public:
  FileLock(FileLock&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Released on the thread that took it.
  ~FileLock();

  struct Slot;

 private:
  friend FileLock lock_file_for_update(const std::filesystem::path& path);
  explicit FileLock(Slot* slot) : slot_(slot) {}
  Slot* slot_;
};

// Waits until no other thread or process changes `path`. Creates the file's folder
// (0700, as create_private_dirs) when it is missing, so the very first change is locked
// too.
[[nodiscard]] FileLock lock_file_for_update(const std::filesystem::path& path);

}  // namespace kv::config
