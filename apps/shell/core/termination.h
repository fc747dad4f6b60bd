// SIGTERM used to end the agent on the spot, leaving behind whatever it was in the middle
// of (an update download of up to 256 MiB). With this in place the signal is turned into
// a clean-up on a runtime worker (a signal handler itself can safely do next to nothing:
// asio's signal_set only writes to its own pipe there), and then the signal ends the
// process as before, so whoever sent it sees the same end.
#pragma once

#include <asio.hpp>
#include <functional>

#include "core/runtime.h"

namespace kv::shell {

class SigtermCleanup {
 public:
  // From now on a SIGTERM runs `cleanup` once and then ends the process by SIGTERM.
  SigtermCleanup(Runtime& runtime, std::function<void()> cleanup);
  // Gives SIGTERM back its default action.
  ~SigtermCleanup();
  SigtermCleanup(const SigtermCleanup&) = delete;
  SigtermCleanup& operator=(const SigtermCleanup&) = delete;

 private:
  asio::signal_set signals_;
  std::function<void()> cleanup_;
};

}  // namespace kv::shell
