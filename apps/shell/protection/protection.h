// The protection switch: turns interception on and off through the sidecar's command
// line, remembers the choice in protection.json and registers launch at login.
// Callers: the set_protection command and the tray toggle (apply_protection), the
// launch re-arm and the supervisor (run_sidecar), and everything that reads the flag.
// Every change runs inside its caller's task; port probes go to the blocking pool.
//
// A change raises the App's ProtectionSwitch busy count and holds its one change lock
// (acquire_protection_change). The supervisor's restart holds only the lock and looks
// again once it has it, so the status monitor, which skips its turn while the busy count
// is raised, goes on showing the live health while the proxy is restarted. The sidecar
// (run_sidecar, a ChildProcess) is never killed. When the save of protection.json fails
// the choice is kept in the switch as the wanted state (wanted_protection), which the
// supervisor, the status monitor and the tray follow, and the change answers an error
// naming the failed save. At the agent's end settle_protection_changes waits up to 5 s
// for a change in flight, else records it as made (protection.json, launch at login),
// since its sidecar goes on without the agent.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/async_lock.h"
#include "kv/result.h"
#include "protection/protection_flag.h"
#include "protection/supervisor.h"

namespace kv::shell {

// protection.json as read; an error text for an unreadable or invalid file.
Result<ProtectionFlag> read_protection_flag();

// What the protection room keeps for one App, made with it (reach it through
// protection_switch): one change at a time, the changes in flight, the choice that could
// not be saved, the count of changes in progress and the supervisor's state.
class ProtectionSwitch {
 public:
  // Protection changes in progress (set_protection, the tray toggle, the launch re-arm).
  // While non-zero the status monitor and the supervisor skip their turn. The
  // supervisor's own restart does not raise it (it only takes the change lock), so the
  // monitor tells the user while the proxy is down.
  std::uint64_t busy() const { return busy_.load(); }

  // Where the sidecar is looked for: beside the running executable, unless pointed
  // elsewhere here (tests; an empty path restores the default).
  void set_sidecar_location(std::filesystem::path program);
  std::filesystem::path sidecar_location();

  // The supervisor's state and its successful restarts since start-up, for the update
  // check's headers and the status snapshot.
  SupervisorState supervisor_state();
  void set_supervisor_state(SupervisorState state);
  std::uint32_t proxy_restarts() const { return proxy_restarts_.load(); }
  std::uint32_t count_proxy_restart() { return proxy_restarts_.fetch_add(1) + 1; }

  // The user's last choice while protection.json does not say it (its save failed).
  std::optional<bool> unsaved_choice();
  void set_unsaved_choice(std::optional<bool> choice);

  // The changes apply_protection is running, by arrival: each marks itself for its
  // lifetime (the id ends it). wait_for_changes (blocking) answers none once none is
  // left within `limit`, else whether the last one asked for turns protection on.
  std::uint64_t begin_change(bool enabled);
  void end_change(std::uint64_t id);
  std::optional<bool> wait_for_changes(std::chrono::milliseconds limit);

  // One protection change at a time, in arrival order.
  AsyncLock& change_lock() { return change_lock_; }

  void enter_busy() { busy_.fetch_add(1); }
  void leave_busy() { busy_.fetch_sub(1); }

 private:
  std::atomic<std::uint64_t> busy_{0};
  std::atomic<std::uint32_t> proxy_restarts_{0};

  std::mutex mu_;
  std::filesystem::path sidecar_override_;
  std::optional<bool> unsaved_choice_;
  SupervisorState supervisor_;

  std::mutex flight_mu_;
  std::condition_variable flight_cv_;
  std::uint64_t flight_next_ = 0;
  std::map<std::uint64_t, bool> in_flight_;

  AsyncLock change_lock_;
};

// This App's protection switch. Any thread.
std::shared_ptr<ProtectionSwitch> protection_switch(App& app);

// Holds the switch's busy count for its lifetime, also when the change is abandoned.
class ProtectionBusyGuard {
 public:
  explicit ProtectionBusyGuard(App& app) : owner_(protection_switch(app)) { owner_->enter_busy(); }
  ~ProtectionBusyGuard() { owner_->leave_busy(); }
  ProtectionBusyGuard(const ProtectionBusyGuard&) = delete;
  ProtectionBusyGuard& operator=(const ProtectionBusyGuard&) = delete;

 private:
  std::shared_ptr<ProtectionSwitch> owner_;
};

// One run of the sidecar and the proxy-port state that counts as done.
struct SidecarRequest {
  std::vector<std::string> args;
  std::chrono::seconds deadline;
  bool want = false;  // true: listening
};
SidecarRequest turn_on_request();   // start --yes, 90 s, listening
SidecarRequest turn_off_request();  // stop, 30 s, not listening

// Runs the sidecar once and waits until the proxy port reaches the wanted state. The
// child is never killed: when the run ends (or is abandoned) it is let go of.
// The request is taken by reference: it must outlive the await (GCC 12 destroys a
// by-value temporary argument of a coroutine twice).
asio::awaitable<Status> run_sidecar(App& app, const SidecarRequest& request);

class ProtectionChangeLock;
// Holds one protection change at a time (the command, the tray toggle, the launch
// re-arm and the supervisor's restart), released when the holder's task ends or is
// abandoned.
asio::awaitable<std::shared_ptr<ProtectionChangeLock>> acquire_protection_change(App& app);

// Blocking: whether this user's proxy accepts a connection within 400 ms and its
// listening socket belongs to this user.
bool probe_proxy_port();

// Writes protection.json ({"enabled":true} or {"enabled":false}); a failure is logged
// and returned.
Status save_protection_flag(App& app, bool enabled);
// The same, for callers that go on whatever the outcome.
void persist_protection_flag(App& app, bool enabled);

// What protection should be: the user's last choice in this process when protection.json
// could not be saved, else protection.json as read. The supervisor, the status monitor,
// the tray and protection_status follow it, never a file that says the opposite.
Result<ProtectionFlag> wanted_protection(App& app);
// wanted_protection() is Enabled.
bool protection_wanted(App& app);

// Whether the running executable is a development build (it lies in the build tree).
bool running_from_build_tree();
// Whether `exe` lies in a build tree: its folder or the folder above holds CMakeCache.txt.
bool is_build_tree_executable(const std::filesystem::path& exe);

// The whole protection change, inside the command's own task (`set_protection`, the tray
// toggle and the launch re-arm).
asio::awaitable<Status> apply_protection(App& app, bool enabled);

// For the way out (Quit). A change's sidecar, let go of, goes on after the agent ends,
// so the agent waits up to `limit` for the changes in flight to end; a change still
// running then is recorded as made (protection.json and launch at login as its success
// would leave them; of several, the last one asked for), so the next start finds
// protection.json saying what the proxy will do. Blocking; true when nothing was left
// in flight.
bool settle_protection_changes(App& app, std::chrono::milliseconds limit);

}  // namespace kv::shell
