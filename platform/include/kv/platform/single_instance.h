// One agent per login session: a per-session Unix socket (and lock) in
// XDG_RUNTIME_DIR (an abstract socket with a random name, told through the lock file,
// when the socket's path would not fit an address). Only the launch that holds the lock
// is the agent: a second launch hands its working directory and arguments to the
// running instance (tag 1542, "cwd|arg0|arg1...", NUL-ended) and ends, waiting a few
// seconds for an instance that is still starting; the running instance gets the
// hand-over through the callback.
//
// The socket and an flock'd lock file live in a private $XDG_RUNTIME_DIR/<app id>/; the
// abstract socket's random token is written into the lock file by its holder once it
// listens, and peers are checked with SO_PEERCRED, so no other account can feed or take a
// hand-over. A launch that cannot hand over tries again (a short back-off; it takes the
// lock if the holder ended) for 5 s, then ends as an agent that cannot be built (exit
// 1). A released guard can be taken back (take_back), for a relaunch that failed. At its
// 64 connections the listener drops one that has sent nothing before one part-way
// through a request.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/result.h"

namespace kv::platform {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Called on the guard's own thread for each hand-over: (arguments, working dir).
  virtual void set_callback(std::function<void(std::vector<std::string>, std::string)> cb) = 0;
  // Gives up the socket and lock (before a relaunch starts the new process).
  virtual void release() = 0;
  // Takes the lock and the socket again after release (a relaunch whose new process did
  // not start), so later launches hand over to this process again. An error when another
  // launch took the lock meanwhile. Nothing to do when the guard is held.
  virtual Status take_back() = 0;
};

struct InstanceOutcome {
  bool handed_over = false;             // another instance runs and took the hand-over
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the instance
  // Set when another instance holds the lock but did not take the hand-over within the
  // launch's deadline (not listening, or not answering): this launch must end without
  // becoming a second agent.
  std::optional<std::string> error;
};

InstanceOutcome acquire_single_instance(const std::string& app_id, const std::vector<std::string>& argv);

// The numeric tag of a hand-over message; a message with another tag is ignored.
inline constexpr unsigned kHandoverTag = 1542;

struct Handover {
  std::string cwd;
  std::vector<std::string> args;  // the program's path first
};

// The hand-over text: cwd, then "|" and each argument, ended by a NUL byte.
std::string encode_handover(std::string_view cwd, const std::vector<std::string>& args);
// Reads up to the NUL (or the end); bytes that are not UTF-8 become U+FFFD.
Handover decode_handover(std::string_view bytes);

// The private folder (mode 0700, owned by this user) that holds the socket and lock:
// "$XDG_RUNTIME_DIR/<app_id>", or "/tmp/<app_id>-<uid>" when XDG_RUNTIME_DIR is unset.
// Created when missing; an error when it exists but is not ours or not private.
Result<std::filesystem::path> instance_dir(const std::string& app_id);

}  // namespace kv::platform
