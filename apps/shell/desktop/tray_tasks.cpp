#include "desktop/tray_tasks.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "core/blocking.h"
#include "desktop/window_state.h"
#include "kv/log.h"
#include "protection/protection.h"
#include "protection/status.h"

namespace kv::shell {
namespace {

constexpr const char* kTrayTaskLog = "quessel_shell_lib::tray";

// Clears the in-flight flag when the toggle ends, however it ends (an exception
// included), so the toggle item never stays frozen. It clears once: after the explicit
// clear the flag may already belong to the next toggle.
class InFlightReset {
 public:
  explicit InFlightReset(AgentTray* tray) : tray_(tray) {}
  ~InFlightReset() { clear(); }
  InFlightReset(const InFlightReset&) = delete;
  InFlightReset& operator=(const InFlightReset&) = delete;
  void clear() {
    if (tray_) tray_->release_toggle();
    tray_ = nullptr;
  }

 private:
  AgentTray* tray_;
};

// The change with an exception turned into its error: the race below waits for the
// first arm that succeeds, so a throwing change would otherwise be dropped silently
// and the user would wait for the whole limit.
asio::awaitable<Status> change_or_error(App& app, bool enabling, const TrayToggleHooks& hooks) {
  try {
    co_return co_await hooks.change(app, enabling);
  } catch (const std::exception& e) {
    co_return err(std::string(e.what()));
  }
}

}  // namespace

TrayToggleHooks default_tray_toggle_hooks() {
  TrayToggleHooks hooks;
  hooks.change = [](App& app, bool enabling) { return apply_protection(app, enabling); };
  hooks.look = [](App& app) {
    LiveHealth h = live_health(app);
    return health_from(h.enabled, h.proxy_listening, h.pac_serving);
  };
  return hooks;
}

void toggle_protection_from_tray(AgentTray& tray, const TrayToggleHooks& hooks) {
  if (!tray.claim_toggle()) {
    log::debug(kTrayTaskLog, "tray toggle ignored - one is already in flight");
    return;
  }
  // Only a fully working protection is turned off: a Degraded agent is turned on.
  bool live = hooks.look(tray.app()) == ProtectionHealth::Protected;
  tray.show_toggle_running(live);
  bool enabling = !live;
  std::shared_ptr<AgentTray> held = tray.shared_from_this();
  tray.app().runtime().spawn([held, enabling, hooks]() { return tray_toggle(held, enabling, hooks); },
                             "tray_toggle");
}

asio::awaitable<void> tray_toggle(std::shared_ptr<AgentTray> tray, bool enabling, TrayToggleHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  App& app = tray->app();
  InFlightReset reset(tray.get());
  // The limit counts from the task's first run. The loser of the race is cancelled: an
  // abandoned change stops at its next await and its guards let go of the protection
  // counter and the change lock.
  asio::steady_timer limit(co_await asio::this_coro::executor, hooks.limit);
  std::variant<Status, std::monostate> outcome =
      co_await (change_or_error(app, enabling, hooks) || limit.async_wait(asio::use_awaitable));
  reset.clear();

  Result<ProtectionHealth> looked =
      co_await run_blocking(app.runtime(), [h = &hooks, a = &app] { return h->look(*a); });
  ProtectionHealth health = looked ? *looked : ProtectionHealth::Off;
  tray->show_health(health);

  if (outcome.index() == 0) {
    const Status& done = std::get<0>(outcome);
    if (done) co_return;
    log::error(kTrayTaskLog, "tray toggle failed", {log::display("error", done.error()), log::num("enabling", enabling)});
    show_main_window(app);
    app.notify(enabling ? "Couldn't turn protection on" : "Couldn't turn protection off", done.error());
    co_return;
  }
  log::error(kTrayTaskLog, "tray toggle timed out; reporting live state",
             {log::num("enabling", enabling), log::display("health", health_name(health))});
  // A turn-off has finished only when protection is off: a Degraded agent still has
  // protection.json enabled, so the supervisor and the next launch would bring it back.
  bool finished = enabling ? health == ProtectionHealth::Protected : health == ProtectionHealth::Off;
  if (finished) {
    app.notify(enabling ? "Protection is on" : "Protection is off", "Setup took longer than usual, but it finished.");
  } else {
    show_main_window(app);
    app.notify("Protection is taking longer than expected",
               "It may still be finishing \u2014 this window shows the live state.");
  }
}

TrayNotification update_notification(const UpdateState& state) {
  using T = UpdateState::Tag;
  switch (state.tag) {
    case T::UpToDate: return {"Kestrelon is up to date", std::string("Version ") + KV_VERSION};
    case T::Available: return {"Update available \u2014 v" + state.text, "Open Kestrelon to install it."};
    case T::Staged: return {"Update ready \u2014 v" + state.text, "Quit and reopen Kestrelon to apply it."};
    case T::Disabled: return {"Update checks are turned off", "Turn them back on in Settings."};
    case T::DisabledByOrganisation:
      return {"Update checks are turned off", "Your organisation manages software updates on this device."};
    case T::NotEnrolled: return {"Not connected yet", "Kestrelon checks for updates once this device is connected."};
    case T::Failed: break;
  }
  return {"Couldn't check for updates", "Check your connection and try again."};
}

asio::awaitable<void> tray_update_check(App& app) {
  UpdateState state = co_await run_update_check(app, true);
  // The error is for the log: the user gets the plain advice of the notification.
  if (state.tag == UpdateState::Tag::Failed) {
    log::warn(kTrayTaskLog, "tray update check failed", {log::display("error", state.text)});
  }
  TrayNotification note = update_notification(state);
  app.notify(note.title, note.body);
}

}  // namespace kv::shell
