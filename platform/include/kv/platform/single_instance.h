// One agent per login session: only the launch that holds the lock is the agent. A
// second launch hands its working directory and arguments to the running instance (tag
// 1542, "cwd|arg0|arg1...", NUL-ended) and ends; the running instance gets the hand-over
// through the callback. A launch that cannot hand over tries again (a short back-off; it
// takes the lock if the holder ended) for 5 s, then ends as an agent that cannot be
// built (exit 1); so does a launch that cannot set the lock up, rather than run unguarded.
//
// The socket and an flock'd lock file live in a private folder: $XDG_RUNTIME_DIR/<app id>/,
// else ~/.kestrelon/<app id>-<host name>/ (never /tmp, where another account could make
// the folder first). When the socket's path would not fit an address, an abstract socket
// with a random token in its name, written into the lock file by its holder once it
// listens. Peers are checked with SO_PEERCRED, so no other account can feed or take a
// hand-over. A released guard can be taken back (take_back), for a relaunch that failed.
// At its 64 connections the listener drops one that has sent nothing before one part-way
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

// Exactly one of the three is set.
struct InstanceOutcome {
  bool handed_over = false;             // another instance runs and took the hand-over
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the instance
  // Set when the guard cannot be set up (no private folder, no lock file), or another
  // instance holds the lock but did not take the hand-over within the launch's deadline
  // (not listening, or not answering): this launch must end without becoming an agent.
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
// "$XDG_RUNTIME_DIR/<app_id>", or "<data dir>/<app_id>-<host name>" when
// XDG_RUNTIME_DIR is unset or relative (never a shared folder such as /tmp, where
// another account could make it first). Created when missing (the data dir too); an
// error when it exists but is not ours or cannot be made private.
Result<std::filesystem::path> instance_dir(const std::string& app_id);

}  // namespace kv::platform
