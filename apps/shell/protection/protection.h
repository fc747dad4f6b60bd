// The protection switch: turns interception on and off through the sidecar's command
// line, remembers the choice in protection.json and registers launch at login.
// Callers: the set_protection command and the tray toggle (apply_protection), the
// launch re-arm and the supervisor (run_sidecar), and everything that reads the flag.
// Every change runs inside its caller's task; port probes go to the blocking pool.
//
// A change holds PROTECTION_BUSY and the one change lock (acquire_protection_change). The
// supervisor's restart holds only the lock and looks again once it has it, so the status
// monitor, which skips its turn while PROTECTION_BUSY is raised, goes on showing the live
// health while the proxy is restarted. The sidecar (run_sidecar, a ChildProcess) is never
// killed. When the save of protection.json fails the choice is kept in the process as the
// wanted state (wanted_protection), which the supervisor, the status monitor and the tray
// follow, and the change answers an error naming the failed save. At the agent's end
// settle_protection_changes waits up to 5 s for a change in flight, else records it as
// made (protection.json, launch at login), since its sidecar goes on without the agent.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/app.h"
#include "kv/result.h"
#include "protection/protection_flag.h"

namespace kv::shell {


// protection.json as read; an error text for an unreadable or invalid file.
Result<ProtectionFlag> read_protection_flag();

// Protection changes in progress (set_protection, the tray toggle, the launch re-arm).
// While non-zero the status monitor and the supervisor skip their turn. The
// supervisor's own restart does not raise it (it only takes the change lock), so the
// monitor tells the user while the proxy is down.
extern std::atomic<std::uint64_t> PROTECTION_BUSY;

// Holds PROTECTION_BUSY for its lifetime, also when the change is abandoned.
class ProtectionBusyGuard {
 public:
  ProtectionBusyGuard() { PROTECTION_BUSY.fetch_add(1); }
  ~ProtectionBusyGuard() { PROTECTION_BUSY.fetch_sub(1); }
  ProtectionBusyGuard(const ProtectionBusyGuard&) = delete;
  ProtectionBusyGuard& operator=(const ProtectionBusyGuard&) = delete;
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

// Holds one protection change at a time (the command, the tray toggle, the launch
// re-arm and the supervisor's restart), released when the holder's task ends or is
// abandoned.
class ProtectionChangeLock;
asio::awaitable<std::shared_ptr<ProtectionChangeLock>> acquire_protection_change();

// Blocking: whether this user's proxy accepts a connection within 400 ms and its
// listening socket belongs to this user.
bool probe_proxy_port();

// Writes protection.json ({"enabled":true} or {"enabled":false}); a failure is logged
// and returned.
Status save_protection_flag(bool enabled);
// The same, for callers that go on whatever the outcome.
void persist_protection_flag(bool enabled);

// What protection should be: the user's last choice in this process when protection.json
// could not be saved, else protection.json as read. The supervisor, the status monitor,
// the tray and protection_status follow it, never a file that says the opposite.
Result<ProtectionFlag> wanted_protection();
// wanted_protection() is Enabled.
bool protection_wanted();

// Whether the running executable is a development build (it lies in the build tree).
bool running_from_build_tree();
// Whether `exe` lies in a build tree: its folder or the folder above holds CMakeCache.txt.
bool is_build_tree_executable(const std::filesystem::path& exe);

// Where the sidecar is looked for: beside the running executable, unless a test
// pointed it elsewhere (an empty path restores the default).
void set_sidecar_location_for_tests(std::filesystem::path program);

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
