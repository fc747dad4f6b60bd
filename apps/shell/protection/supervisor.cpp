/*
 * Keeps the inspection proxy in line with the user's saved protection choice. At launch,
 * schedule_rearm reads the flag and spawns either rearm_protection or stop_unwanted_proxy.
 * start_protection_supervisor spawns a loop that pauses and then runs supervisor_turn, which
 * restarts the proxy while protection is wanted and no user change is under way. Each stop or
 * restart first takes the protection change lock and afterwards invalidates the cached
 * interception status. The failure count and last error persist between turns in SupervisorMemory,
 * while the published state and the restart count live on the App's protection switch.
 */
#include "protection/supervisor.h"

#include "core/blocking.h"
#include "kv/ascii.h"
#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/log.h"
#include "protection/protection.h"

namespace kv::shell {

namespace {

constexpr const char* kSupervisorLog = "quessel_shell_lib::protection";
// After this many restart failures in a row, a turn reports GaveUp and tries nothing more. Only a
// turn that finds the switch busy, protection unwanted or the proxy listening resets the count.
constexpr std::uint32_t kGiveUpAfter = 5;

SupervisorState quiet() { return {}; }
SupervisorState retrying(std::uint32_t attempt) {
  SupervisorState s;
  s.kind = SupervisorState::Kind::Retrying;
  s.attempt = attempt;
  return s;
}
SupervisorState gave_up(const std::optional<std::string>& last_error, std::uint32_t attempts) {
  SupervisorState s;
  s.kind = SupervisorState::Kind::GaveUp;
  // The message therefore always has a reason, even when no error was stored.
  s.last_error = last_error.value_or("no error was recorded");
  s.attempts = attempts;
  return s;
}

// The first `n` Unicode scalar values of UTF-8 text, or none when it is not longer.
std::optional<std::string> cut_scalars(const std::string& s, size_t n) {
  // count is the number of scalars seen before byte i. For "héllo" with n=2, i=0 and i=1 start
  // scalars, i=2 is a continuation byte and is skipped, and at i=3 count is 2, so the result is
  // "hé", cut on a character boundary.
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return std::nullopt;
}

}  // namespace

SupervisorState supervisor_state(App& app) { return protection_switch(app)->supervisor_state(); }
const char* supervisor_state_name(const SupervisorState& s) {
  switch (s.kind) {
    case SupervisorState::Kind::Quiet: return "quiet";
    case SupervisorState::Kind::Retrying: return "retrying";
    case SupervisorState::Kind::GaveUp: return "gave_up";
  }
  // Reached only for a kind outside the three enumerators.
  return "quiet";
}

std::optional<std::string> gave_up_message(const SupervisorState& state) {
  if (state.kind != SupervisorState::Kind::GaveUp) return std::nullopt;
  // Keeps only the first line of the error, trimmed. When there is no newline, find gives npos and
  // substr keeps the whole string.
  std::string reason(trim_ascii(std::string_view(state.last_error).substr(0, state.last_error.find('\n'))));
  // A reason longer than 120 scalars is cut to 120, and an ellipsis is appended.
  if (auto cut = cut_scalars(reason, 120)) reason = *cut + "\xE2\x80\xA6";
  return "the inspection proxy could not be restarted after " + std::to_string(state.attempts) +
         " attempts, so Kestrelon has stopped trying \xE2\x80\x94 check whether another program is using port " +
         std::to_string(intercept::user_ports().proxy_port) + " (" + reason + ")";
}

void schedule_rearm(App& app) {
  const std::string path = config::protection_json_path().string();
  Result<ProtectionFlag> flag = read_protection_flag();
  // On a read failure, neither a re-arm nor a stop is spawned, so the proxy is left as it is.
  if (!flag) {
    log::error(kSupervisorLog,
               "not re-arming: the protection flag file exists but cannot be read - protection will NOT come back "
               "after a reboot until this is fixed",
               {log::display("path", path), log::display("why", flag.error())});
    return;
  }
  switch (*flag) {
    case ProtectionFlag::Enabled:
      log::info(kSupervisorLog, "re-arming protection from persisted flag...");
      // Returns so that the stop task below is not spawned as well. The task captures app by
      // reference, so the App must outlive it.
      app.runtime().spawn([&app]() -> asio::awaitable<void> { return rearm_protection(app); }, "rearm_protection");
      return;
    case ProtectionFlag::Disabled:
      log::info(kSupervisorLog, "not re-arming: protection was off", {log::display("path", path)});
      break;
    case ProtectionFlag::Absent:
      log::info(kSupervisorLog,
                "not re-arming: no persisted protection flag (normal on a machine where protection has never been "
                "turned on from the app)",
                {log::display("path", path)});
      break;
  }
  // Both Disabled and Absent reach this point.
  app.runtime().spawn([&app]() -> asio::awaitable<void> { return stop_unwanted_proxy(app); }, "stop_unwanted_proxy");
}

asio::awaitable<void> stop_unwanted_proxy(App& app) {
  Result<bool> listening = co_await run_blocking(app.runtime(), [] { return probe_proxy_port(); });
  // A failed probe or a closed port means there is nothing to stop, and the lock is never taken.
  if (!listening || !*listening) co_return;
  ProtectionBusyGuard busy(app);
  auto change = co_await acquire_protection_change(app);
  // A change may have landed while this waited for its turn.
  if (protection_wanted(app)) co_return;
  // Probes again under the lock, since another change may already have stopped the proxy.
  listening = co_await run_blocking(app.runtime(), [] { return probe_proxy_port(); });
  if (!listening || !*listening) co_return;
  log::warn(kSupervisorLog,
            "the proxy is running but protection was saved as off; stopping it to match the saved choice",
            {log::display("path", config::protection_json_path().string())});
  const SidecarRequest request = turn_off_request();
  Status s = co_await run_sidecar(app, request);
  // Runs whether or not the sidecar succeeded, so the next status read probes afresh.
  intercept::invalidate_interception_status();
  if (!s)
    log::warn(kSupervisorLog, "could not stop the proxy that protection.json says is off", {log::display("error", s.error())});
}

asio::awaitable<void> rearm_protection(App& app) {
  // Raising the busy count keeps supervisor turns quiet while the re-arm runs.
  ProtectionBusyGuard busy(app);
  auto change = co_await acquire_protection_change(app);
  const SidecarRequest request = turn_on_request();
  Status s = co_await run_sidecar(app, request);
  intercept::invalidate_interception_status();
  if (!s) log::warn(kSupervisorLog, "could not re-arm protection on launch", {log::display("error", s.error())});
  else log::info(kSupervisorLog, "re-armed protection from persisted flag");
}

std::chrono::seconds supervisor_pause(std::uint32_t failures) {
  if (failures == 0) return std::chrono::seconds(10);
  // The shift is capped at 8, so a large count cannot overflow. With 1, 2 and 3 failures the pause
  // is 20, 40 and 80 s; with 4 failures, 160 is capped to 120.
  std::uint64_t s = 10ull << std::min<std::uint32_t>(failures, 8);
  return std::chrono::seconds(std::min<std::uint64_t>(s, 120));
}

SupervisorHooks default_supervisor_hooks() {
  SupervisorHooks h;
  h.wait = sleep_for;
  h.protection_enabled = [](App& app) { return protection_wanted(app); };
  h.proxy_listening = [](App& app) -> asio::awaitable<bool> {
    Result<bool> r = co_await run_blocking(app.runtime(), [] { return probe_proxy_port(); });
    // A probe error counts as not listening, which can lead to a restart.
    co_return r && *r;
  };
  h.restart = [](App& app) -> asio::awaitable<Status> {
    const SidecarRequest request = turn_on_request();
    co_return co_await run_sidecar(app, request);
  };
  return h;
}

asio::awaitable<void> supervisor_turn(App& app, const SupervisorHooks& hooks, SupervisorMemory& m) {
  // Holding the shared_ptr keeps the switch alive across the suspensions below.
  const std::shared_ptr<ProtectionSwitch> owner = protection_switch(app);
  const bool enabled = hooks.protection_enabled(app);
  // While protection is not wanted the answer is Quiet whatever the port says, so the
  // idle agent does not probe it.
  bool listening = false;
  if (enabled) listening = co_await hooks.proxy_listening(app);
  const bool busy = owner->busy() != 0;
  // Any of these means no restart is due. The failure streak and its error are cleared, so the
  // next pause drops back to 10 s.
  if (busy || !enabled || listening) {
    owner->set_supervisor_state(quiet());
    m.failures = 0;
    m.last_error.reset();
    co_return;
  }
  if (m.failures >= kGiveUpAfter) {
    owner->set_supervisor_state(gave_up(m.last_error, m.failures));
    co_return;
  }
  // The restart holds the change lock for its whole run, so a turn-off waits for it
  // instead of being undone by it, and it looks again once it holds the lock, since a
  // change may have landed meanwhile. It does not raise the busy count: that count
  // stands for the user's changes, and the status monitor must go on showing the live
  // health (and telling the user) while the proxy is down and being restarted.
  auto change = co_await acquire_protection_change(app);
  // The check short-circuits, so when protection is no longer wanted, the port is not probed.
  if (!hooks.protection_enabled(app) || co_await hooks.proxy_listening(app)) {
    owner->set_supervisor_state(quiet());
    m.failures = 0;
    m.last_error.reset();
    co_return;
  }
  // The attempt shown is one past the failures so far, so the first try after a clean run shows 1.
  owner->set_supervisor_state(retrying(m.failures + 1));
  log::warn(kSupervisorLog, "proxy is not running but protection is enabled \xE2\x80\x94 restarting it",
            {log::num("attempt", m.failures + 1)});
  Status s = co_await hooks.restart(app);
  intercept::invalidate_interception_status();
  if (s) {
    // Returns the new restart total, which is logged as revivals.
    std::uint32_t revivals = owner->count_proxy_restart();
    log::info(kSupervisorLog, "proxy restarted by the supervisor", {log::num("revivals", revivals)});
    m.failures = 0;
    m.last_error.reset();
    owner->set_supervisor_state(quiet());
    co_return;
  }
  // Saturates instead of wrapping to zero.
  if (m.failures != UINT32_MAX) ++m.failures;
  if (m.failures < kGiveUpAfter) {
    log::warn(kSupervisorLog, "restart failed", {log::display("error", s.error()), log::num("attempt", m.failures)});
  } else {
    log::error(kSupervisorLog,
               "giving up restarting the proxy \xE2\x80\x94 THIS MACHINE IS NOT PROTECTED; the popover shows why and "
               "offers Retry",
               {log::display("error", s.error()), log::num("attempts", m.failures)});
  }
  m.last_error = s.error();
  // After the fifth failure, the state becomes GaveUp with attempts 5. Before that, it shows the
  // number of the next attempt, such as Retrying 3 after two failures.
  owner->set_supervisor_state(m.failures >= kGiveUpAfter ? gave_up(m.last_error, m.failures)
                                                         : retrying(m.failures + 1));
}

asio::awaitable<void> protection_supervisor(App& app, SupervisorHooks hooks) {
  SupervisorMemory memory;
  for (;;) {
    // The pause uses the failure count left by the previous turn.
    co_await hooks.wait(supervisor_pause(memory.failures));
    co_await supervisor_turn(app, hooks, memory);
  }
}

void start_protection_supervisor(App& app) {
  // The task captures app by reference, and the default hooks use the real timer, probe and
  // sidecar.
  app.runtime().spawn(
      [&app]() -> asio::awaitable<void> { return protection_supervisor(app, default_supervisor_hooks()); },
      "protection_supervisor");
}

}  // namespace kv::shell
