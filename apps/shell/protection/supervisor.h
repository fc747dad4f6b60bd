// The proxy supervisor and the launch re-arm. Both are started by the set-up step:
// schedule_rearm brings the proxy into line with protection.json at launch; the
// supervisor task looks at the proxy every 10 s and restarts it while protection is
// enabled, backing off and giving up after five failures in a row. Its state and
// restart count live in the App's protection switch (protection.h), where the update
// task and the status snapshot read them.
//
// At launch the saved choice wins: enabled re-arms; off, or no file, stops a proxy left
// running (after a kill -9 in a change, say); each is logged once. The supervisor's waits
// and probes are SupervisorHooks, so tests drive its turns.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

struct SupervisorState {
  enum class Kind { Quiet, Retrying, GaveUp };
  Kind kind = Kind::Quiet;
  std::uint32_t attempt = 0;   // Retrying
  std::string last_error;      // GaveUp
  std::uint32_t attempts = 0;  // GaveUp
};

// The App's supervisor state (kept by its protection switch).
SupervisorState supervisor_state(App& app);
// "quiet", "retrying" or "gave_up".
const char* supervisor_state_name(const SupervisorState& state);
std::optional<std::string> gave_up_message(const SupervisorState& state);

// At start the saved choice wins over whatever the proxy does: protection.json enabled
// re-arms (rearm_protection); off, or no file, stops a proxy left running by an agent that
// ended in the middle of a change without recording it (a crash, kill -9)
// (stop_unwanted_proxy). Each is logged once.
void schedule_rearm(App& app);
asio::awaitable<void> rearm_protection(App& app);
asio::awaitable<void> stop_unwanted_proxy(App& app);
void start_protection_supervisor(App& app);

// What the supervisor needs from outside, replaceable so that tests drive its turns
// without real time, ports or sidecar.
struct SupervisorHooks {
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> wait;
  std::function<bool(App&)> protection_enabled;          // protection.json reads enabled
  std::function<asio::awaitable<bool>(App&)> proxy_listening;  // probe on the blocking pool
  std::function<asio::awaitable<Status>(App&)> restart;        // start --yes, 90 s
};
SupervisorHooks default_supervisor_hooks();

// The supervisor's own memory between turns.
struct SupervisorMemory {
  std::uint32_t failures = 0;
  std::optional<std::string> last_error;
};

// The pause before the next look: 10 s, or min(10 * 2^failures, 120) s after failures.
std::chrono::seconds supervisor_pause(std::uint32_t failures);

// One look (after the pause) and, when due, one restart attempt.
asio::awaitable<void> supervisor_turn(App& app, const SupervisorHooks& hooks, SupervisorMemory& memory);

// The supervisor task: pause, turn, for the life of the process.
asio::awaitable<void> protection_supervisor(App& app, SupervisorHooks hooks);

}  // namespace kv::shell
