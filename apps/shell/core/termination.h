// How the agent ends when it is asked to: by Quit, or by a signal that ends a session's
// processes (a logout stops the session with SIGTERM and SIGHUP right after it; a
// terminal's hang-up is SIGHUP, its Ctrl-C SIGINT). Each runs the one clean-up the
// wiring hands in, once: whichever comes first runs it, and any later Quit or signal
// changes nothing, neither ending the process early nor running the clean-up again.
//
// A signal is turned into the clean-up on a runtime worker (a signal handler itself can
// safely do next to nothing: asio's signal_set only writes to its own pipe there), and
// then the first signal ends the process with its default action, so whoever sent it
// sees the end it asked for (a shell sees its Ctrl-C). Signals that came later stay
// caught until then. Before this object exists (the start-up, while nothing can be in
// flight: no tray icon, no protection change, no download) the signals keep the
// actions the process started with. A signal the process was started with ignored
// (nohup's SIGHUP) stays ignored.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <csignal>
#include <functional>

#include "core/runtime.h"

namespace kv::shell {

class Termination {
 public:
  // The signals that end the agent through the clean-up.
  static constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

  // From now on the first of kSignals runs `cleanup` and then ends the process by that
  // signal, unless Quit's clean-up has begun (Quit then ends the process).
  Termination(Runtime& runtime, std::function<void()> cleanup);
  // Gives the signals back their default actions.
  ~Termination();
  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;

  // Quit's clean-up, run on the caller's thread, after which the caller ends the process.
  // When a signal's clean-up has begun, that one ends the process and this never returns.
  void clean_up();

 private:
  asio::signal_set signals_;
  std::function<void()> cleanup_;
  std::atomic<bool> begun_{false};
};

}  // namespace kv::shell
