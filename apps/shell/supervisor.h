// The proxy supervisor and the launch re-arm.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "app.h"

namespace kv::shell {

struct SupervisorState {
  enum class Kind { Quiet, Retrying, GaveUp };
  Kind kind = Kind::Quiet;
  std::uint32_t attempt = 0;   // Retrying
  std::string last_error;      // GaveUp
  std::uint32_t attempts = 0;  // GaveUp
};

SupervisorState supervisor_state();
void set_supervisor_state(SupervisorState state);
// "quiet", "retrying" or "gave_up".
const char* supervisor_state_name(const SupervisorState& state);
std::optional<std::string> gave_up_message(const SupervisorState& state);

// Successful restarts by the supervisor since start-up.
extern std::atomic<std::uint32_t> PROXY_RESTARTS;

void schedule_rearm(App& app);
void start_protection_supervisor(App& app);

}  // namespace kv::shell
