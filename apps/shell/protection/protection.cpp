/*
 * Turns protection on or off by running the sidecar and probing the proxy port until it reaches
 * the wanted state, then records the choice in protection.json and launch at login.
 * apply_protection ties the steps together: it marks the change as in flight, waits for the
 * switch's change lock so that changes run one after another, runs the sidecar, commits the choice
 * and shows the resulting health. The ProtectionSwitch kept per App holds the sidecar override,
 * the supervisor state, the unsaved choice and the changes in flight, guarded by mu_ or
 * flight_mu_, so quitting can wait for a change that is still running or record it.
 */
#include "protection/protection.h"

#include "core/async_lock.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "core/blocking.h"
#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/ascii.h"
#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/log.h"
#include "kv/platform/self.h"
#include "kv/process.h"
#include "kv/strict_json.h"
#include "kv/utf8.h"
#include "core/health.h"

namespace kv::shell {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kProtectionLog = "quessel_shell_lib::protection";

// Joins the arguments with single spaces for logs and error texts, without quoting, so an argument
// containing a space reads as two.
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
  return out;
}

// An override set on the switch wins. Otherwise the sidecar is a regular file named quessel beside
// the agent's executable, and anything else is an error naming the path looked for.
Result<fs::path> locate_sidecar(ProtectionSwitch& owner) {
  if (fs::path program = owner.sidecar_location(); !program.empty()) return program;
  fs::path exe = platform::current_executable();
  if (exe.empty()) return err("the agent's own executable path is unknown");
  fs::path sidecar = exe.parent_path() / "quessel";
  std::error_code ec;
  if (!fs::is_regular_file(sidecar, ec)) return err(sidecar.string() + " does not exist");
  return sidecar;
}

std::string exe_field() { return platform::current_executable().string(); }

// Marks one change as in flight for its lifetime, also when it is abandoned.
class InFlight {
 public:
  // The change is registered in the constructor and removed in the destructor, so a coroutine
  // destroyed mid-change still ends its entry.
  InFlight(App& app, bool enabled) : owner_(protection_switch(app)), id_(owner_->begin_change(enabled)) {}
  ~InFlight() { owner_->end_change(id_); }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  std::shared_ptr<ProtectionSwitch> owner_;
  std::uint64_t id_ = 0;
};

}  // namespace

// One switch per App, shared by every caller through the App's state.
std::shared_ptr<ProtectionSwitch> protection_switch(App& app) { return app.room_state<ProtectionSwitch>(); }

void ProtectionSwitch::set_sidecar_location(fs::path program) {
  std::lock_guard l(mu_);
  sidecar_override_ = std::move(program);
}

fs::path ProtectionSwitch::sidecar_location() {
  std::lock_guard l(mu_);
  return sidecar_override_;
}

SupervisorState ProtectionSwitch::supervisor_state() {
  std::lock_guard l(mu_);
  return supervisor_;
}

void ProtectionSwitch::set_supervisor_state(SupervisorState state) {
  std::lock_guard l(mu_);
  supervisor_ = std::move(state);
}

// The choice followed when protection.json could not be written; it is empty again once a save
// succeeds.
std::optional<bool> ProtectionSwitch::unsaved_choice() {
  std::lock_guard l(mu_);
  return unsaved_choice_;
}

void ProtectionSwitch::set_unsaved_choice(std::optional<bool> choice) {
  std::lock_guard l(mu_);
  unsaved_choice_ = choice;
}

// Ids only grow, so the highest id in in_flight_ belongs to the change begun last.
std::uint64_t ProtectionSwitch::begin_change(bool enabled) {
  std::lock_guard l(flight_mu_);
  const std::uint64_t id = flight_next_++;
  in_flight_.emplace(id, enabled);
  return id;
}

void ProtectionSwitch::end_change(std::uint64_t id) {
  {
    std::lock_guard l(flight_mu_);
    in_flight_.erase(id);
  }
  // Waiters are notified after the mutex is released, so a woken waiter does not block on it
  // straight away.
  flight_cv_.notify_all();
}

// Gives none when nothing is in flight or when every change ends within limit. Otherwise it gives
// the wanted state of the latest change begun: with on and then off both pending, the answer is
// false.
std::optional<bool> ProtectionSwitch::wait_for_changes(std::chrono::milliseconds limit) {
  std::unique_lock l(flight_mu_);
  if (in_flight_.empty()) return std::nullopt;
  log::info(kProtectionLog, "waiting for the protection change before quitting", {log::num("ms", limit.count())});
  if (flight_cv_.wait_for(l, limit, [this] { return in_flight_.empty(); })) return std::nullopt;
  return in_flight_.rbegin()->second;
}

// The holding, and the switch it belongs to: a task abandoned when its runtime ends after
// the App releases it into a lock that is still there.
class ProtectionChangeLock {
 public:
  ProtectionChangeLock(std::shared_ptr<ProtectionSwitch> owner, AsyncLock::Holding holding)
      : owner_(std::move(owner)), holding_(std::move(holding)) {}

 private:
  std::shared_ptr<ProtectionSwitch> owner_;
  AsyncLock::Holding holding_;  // released before owner_ goes
};

// Waits for the switch's change lock; the returned object keeps the switch alive together with the
// holding.
asio::awaitable<std::shared_ptr<ProtectionChangeLock>> acquire_protection_change(App& app) {
  std::shared_ptr<ProtectionSwitch> owner = protection_switch(app);
  auto holding = co_await owner->change_lock().acquire();
  co_return std::make_shared<ProtectionChangeLock>(std::move(owner), std::move(holding));
}

// Turning on runs start --yes with up to 90 s and wants the port listening; turning off runs stop
// with up to 30 s and wants it closed.
SidecarRequest turn_on_request() { return {{"start", "--yes"}, std::chrono::seconds(90), true}; }
SidecarRequest turn_off_request() { return {{"stop"}, std::chrono::seconds(30), false}; }

bool probe_proxy_port() {
  // True when one of the user's proxy ports is listening, with a 400 ms limit on the probe.
  return intercept::proxy_listening(intercept::user_ports(), ::getuid(), std::chrono::milliseconds(400));
}

// Success comes only from the port probe, never from the exit code: a sidecar that exits 0 before
// the port changes leaves the loop probing until the deadline. A non-zero exit or the deadline
// ends the loop with the collected stderr, or with a generic text when there is none.
asio::awaitable<Status> run_sidecar(App& app, const SidecarRequest& request) {
  Result<fs::path> sidecar = locate_sidecar(*protection_switch(app));
  if (!sidecar) co_return err("could not locate the quessel sidecar: " + sidecar.error());
  auto spawned = process::ChildProcess::spawn(*sidecar, request.args);
  if (!spawned) co_return err("could not run quessel " + join(request.args) + ": " + spawned.error());
  std::unique_ptr<process::ChildProcess> child = std::move(*spawned);
  const std::string args = join(request.args);
  log::debug(kProtectionLog, "waiting for protection state", {log::str("args", args), log::num("want", request.want)});
  const auto started = Clock::now();
  std::string stderr_text;
  std::optional<int> failing_code;

  // Logs the elapsed time only on the call that matches the wanted state.
  auto reached = [&](bool probed) {
    if (probed != request.want) return false;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    log::info(kProtectionLog, "protection reached the requested state",
              {log::str("args", args), log::num("want", request.want), log::num("ms", ms)});
    return true;
  };

  while (true) {
    Result<bool> first = co_await run_blocking(app.runtime(), [] { return probe_proxy_port(); });
    // A failed probe is not an error; the loop just goes on.
    if (first && reached(*first)) co_return Status::success();

    // Up to 250 ms for the next event, looked for every 10 ms from this task (the
    // launcher's own threads fill the queue), so no pool thread is held for it.
    std::optional<process::ChildEvent> event;
    const auto wait_end = Clock::now() + std::chrono::milliseconds(250);
    while (true) {
      // Once the child has finished, no more events are read and each turn just waits out its 250
      // ms.
      if (!child->finished()) event = child->next_event(std::chrono::milliseconds(0));
      if (event || Clock::now() >= wait_end) break;
      co_await sleep_for(std::chrono::milliseconds(10));
    }
    if (event) {
      if (event->kind == process::ChildEvent::Kind::Stderr) stderr_text += utf8_lossy(event->text);
      // A Terminated event with exit 0 or with no exit code records nothing, so the loop goes on.
      if (event->kind == process::ChildEvent::Kind::Terminated && event->exit_code && *event->exit_code != 0)
        failing_code = *event->exit_code;
    }

    // The second probe comes after the event, so a state reached just as the sidecar exited counts
    // before its failure does.
    Result<bool> second = co_await run_blocking(app.runtime(), [] { return probe_proxy_port(); });
    if (second && reached(*second)) co_return Status::success();

    if (failing_code) {
      std::string text(trim_ascii(stderr_text));
      if (text.empty()) co_return err("quessel " + args + " failed (exit " + std::to_string(*failing_code) + ")");
      co_return err(text);
    }
    // The deadline is checked only at the end of a turn, so the error can come up to about one
    // turn (250 ms plus two probes) late. Example: a stop that never closes the port fails on the
    // first turn that ends after 30 s.
    if (Clock::now() - started > request.deadline) {
      std::string text(trim_ascii(stderr_text));
      if (text.empty())
        co_return err(std::string("protection did not turn ") + (request.want ? "on" : "off") + " within " +
                      std::to_string(request.deadline.count()) + "s");
      co_return err(text);
    }
  }
}

// Creates the data directory and the file's parent, writes the flag atomically, and only then
// clears the unsaved choice, so a failed write keeps any earlier unsaved choice.
Status save_protection_flag(App& app, bool enabled) {
  const fs::path path = config::protection_json_path();
  config::ensure_data_dir();  // the data directory gets its private mode when it is created here
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) {
    log::warn(kProtectionLog, "could not create config dir for protection flag", {log::display("error", ec.message())});
    return err("could not create " + path.parent_path().string() + ": " + ec.message());
  }
  // Through the atomic write: a crash mid-write must not leave a file that reads as
  // invalid and stops the re-arm.
  if (Status s = config::atomic_write(path, enabled ? R"({"enabled":true})" : R"({"enabled":false})"); !s) {
    log::warn(kProtectionLog, "could not persist protection flag", {log::display("error", s.error())});
    return s;
  }
  protection_switch(app)->set_unsaved_choice(std::nullopt);
  log::info(kProtectionLog, "persisted protection flag", {log::num("enabled", enabled), log::display("path", path.string())});
  return Status::success();
}

// For callers that do not need the outcome; save_protection_flag has already logged any failure.
void persist_protection_flag(App& app, bool enabled) { (void)save_protection_flag(app, enabled); }

// An unsaved choice made by this process wins over the file.
Result<ProtectionFlag> wanted_protection(App& app) {
  if (std::optional<bool> unsaved = protection_switch(app)->unsaved_choice())
    return *unsaved ? ProtectionFlag::Enabled : ProtectionFlag::Disabled;
  return read_protection_flag();
}

// An unreadable, invalid or absent flag counts as not wanted.
bool protection_wanted(App& app) {
  Result<ProtectionFlag> f = wanted_protection(app);
  return f && *f == ProtectionFlag::Enabled;
}

// A missing file is Absent, not an error; a read failure is passed on as error text.
Result<ProtectionFlag> read_protection_flag() {
  const fs::path path = config::protection_json_path();
  Result<std::optional<std::string>> read = config::read_data_file(path);
  if (!read) return err(read.error());
  if (!*read) return ProtectionFlag::Absent;
  std::string text = std::move(**read);
  return parse_protection_flag(text);
}

// Looks for CMakeCache.txt only in the executable's folder and that folder's parent. Example:
// /src/build/bin/agent checks /src/build/bin and /src/build.
bool is_build_tree_executable(const fs::path& exe) {
  if (exe.empty()) return false;
  std::error_code ec;
  fs::path dir = exe.parent_path();
  for (int up = 0; up < 2 && !dir.empty(); ++up, dir = dir.parent_path()) {
    if (fs::exists(dir / "CMakeCache.txt", ec)) return true;
    // Stops at the filesystem root, whose parent is itself.
    if (dir == dir.parent_path()) break;
  }
  return false;
}

bool running_from_build_tree() { return is_build_tree_executable(platform::current_executable()); }

namespace {

// What a change that was made leaves behind: the flag (or, when it cannot be saved, the
// choice kept in the process) and launch at login. The answer is the save's.
Status commit_protection_choice(App& app, bool enabled) {
  // The sidecar did what the user asked: that is the wanted state from now on, for the
  // supervisor, the status monitor and the tray, also when the file cannot say so.
  Status saved = save_protection_flag(app, enabled);
  // The choice is kept in the process, so protection_wanted follows it until the agent ends.
  if (!saved) {
    protection_switch(app)->set_unsaved_choice(enabled);
    log::warn(kProtectionLog, "following the protection choice that could not be saved until the agent ends",
              {log::num("enabled", enabled)});
  }

  // Turning on registers launch at login, except from a build tree. Turning off unregisters only
  // when launch at login is registered. Autostart failures are logged but never change the answer.
  platform::Autostart& autostart = app.shell().autostart();
  if (enabled) {
    if (running_from_build_tree()) {
      log::info(kProtectionLog,
                "development build: launch at login is not registered; protection is on but will not come back "
                "after a reboot for this executable; an installed build is needed to test that",
                {log::display("exe", exe_field())});
    } else if (Status s = autostart.enable(); s) {
      log::info(kProtectionLog, "registered autostart - protection will come back after a reboot",
                {log::display("exe", exe_field())});
    } else {
      log::warn(kProtectionLog, "could not enable autostart", {log::display("error", s.error())});
    }
  } else {
    Result<bool> registered = autostart.is_enabled();
    if (registered && *registered) {
      if (Status s = autostart.disable(); !s)
        log::warn(kProtectionLog, "could not disable autostart", {log::display("error", s.error())});
    }
  }
  return saved;
}

}  // namespace

// The in-flight mark and the busy guard come before waiting for the lock, so a queued change
// already counts for quitting. Locals are destroyed in reverse order: the change lock is released
// first and the in-flight mark last.
asio::awaitable<Status> apply_protection(App& app, bool enabled) {
  InFlight in_flight(app, enabled);
  ProtectionBusyGuard busy(app);
  // The command and the tray toggle may both ask; the second waits for the first so
  // the persisted flag always matches the sidecar's last state.
  auto change = co_await acquire_protection_change(app);
  const SidecarRequest request = enabled ? turn_on_request() : turn_off_request();
  Status ran = co_await run_sidecar(app, request);
  // Invalidated whether or not the sidecar succeeded, since a failed attempt may still have
  // changed the interception.
  intercept::invalidate_interception_status();
  // A failed sidecar run commits nothing, so the flag and launch at login keep the previous
  // choice.
  if (!ran) co_return ran;
  Status saved = commit_protection_choice(app, enabled);

  App* a = &app;
  // The health combines the wanted state after the commit with the listeners as they are probed
  // now; a failed probe only skips the display.
  Result<ProtectionHealth> health = co_await run_blocking(app.runtime(), [a] {
    intercept::Listeners l = intercept::probe_listeners();
    return health_from(protection_wanted(*a), l.proxy_listening, l.pac_serving);
  });
  if (health) app.show_health(*health);
  // The sidecar's change stands; only the save failed, and the error text says so.
  if (!saved)
    co_return err(std::string("Protection is ") + (enabled ? "on" : "off") +
                  ", but the choice could not be saved, so it will not be kept after the agent restarts: " +
                  saved.error());
  co_return Status::success();
}

// Returns true when no change was left. Otherwise the latest pending change is committed as made
// and false is returned: with on still running at quit, protection.json records enabled.
bool settle_protection_changes(App& app, std::chrono::milliseconds limit) {
  std::optional<bool> left = protection_switch(app)->wait_for_changes(limit);
  if (!left) return true;
  const bool last = *left;
  log::warn(kProtectionLog, "quitting during a protection change; recording it as made", {log::num("enabled", last)});
  (void)commit_protection_choice(app, last);
  return false;
}

}  // namespace kv::shell
