/*
 * Keeps the supervisor state in a global guarded by a mutex, alongside the restart counter.
 * Readers get a copy and writers replace the state whole.
 */
#include "supervisor.h"

#include <mutex>

namespace kv::shell {

std::atomic<std::uint32_t> PROXY_RESTARTS{0};

namespace {
std::mutex g_mu;
SupervisorState g_state;
}  // namespace

SupervisorState supervisor_state() {
  std::lock_guard l(g_mu);
  return g_state;
}
void set_supervisor_state(SupervisorState state) {
  std::lock_guard l(g_mu);
  g_state = std::move(state);
}
const char* supervisor_state_name(const SupervisorState& s) {
  switch (s.kind) {
    case SupervisorState::Kind::Quiet: return "quiet";
    case SupervisorState::Kind::Retrying: return "retrying";
    case SupervisorState::Kind::GaveUp: return "gave_up";
  }
  // Reached only when kind is outside the enum's three members; such a state reads as quiet.
  return "quiet";
}
std::optional<std::string> gave_up_message(const SupervisorState&) { return std::nullopt; }
void schedule_rearm(App&) {}
void start_protection_supervisor(App&) {}

}  // namespace kv::shell
