// One agent per login session: a per-session Unix socket (and lock) in
// XDG_RUNTIME_DIR. A second launch hands its working directory and arguments to the
// running instance (tag 1542, "cwd|arg0|arg1...", NUL-ended) and ends; the running
// instance gets the hand-over through the callback.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv::platform {

class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
  // Called on the guard's own thread for each hand-over: (arguments, working dir).
  virtual void set_callback(std::function<void(std::vector<std::string>, std::string)> cb) = 0;
  // Gives up the socket and lock (before a relaunch starts the new process).
  virtual void release() = 0;
};

struct InstanceOutcome {
  bool handed_over = false;             // another instance runs and took the hand-over
  std::unique_ptr<InstanceGuard> guard;  // set when this process is the instance
};

InstanceOutcome acquire_single_instance(const std::string& app_id, const std::vector<std::string>& argv);

}  // namespace kv::platform
