#include "desktop/tray.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <memory>

#include "core/blocking.h"
#include "protection/protection.h"
#include "fleet/update_check.h"
#include "desktop/window_state.h"
#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/config/paths.h"
#include "kv/log.h"
#include "protection/status.h"

#define KV_TRAY_ICON(name)                 \
  extern const unsigned char name[];       \
  extern const std::size_t name##_size;
#define KV_TRAY_ICON_STATE(state)                    \
  KV_TRAY_ICON(kv_tray_icon_##state##_16)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_22)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_24)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_32)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_48)            \
  KV_TRAY_ICON(kv_tray_icon_##state##_128)           \
  KV_TRAY_ICON(kv_tray_icon_##state##_symbolic)
KV_TRAY_ICON_STATE(protected)
KV_TRAY_ICON_STATE(not_protected)

namespace kv::shell {
namespace {

constexpr const char* kTarget = "quessel_shell_lib::tray";

std::atomic<App*> g_app{nullptr};

struct Display {
  const char* tooltip;
  const char* status;
  const char* toggle;
};

Display display_for(ProtectionHealth h) {
  switch (h) {
    case ProtectionHealth::Protected:
      return {"Kestrelon Vantle \u2014 Protected", "Protection: On", "Turn protection off"};
    case ProtectionHealth::Degraded:
      return {"Kestrelon Vantle \u2014 Not protecting you", "Protection: Not working", "Turn protection on"};
    case ProtectionHealth::Off:
      break;
  }
  return {"Kestrelon Vantle \u2014 Off", "Protection: Off", "Turn protection on"};
}

}  // namespace

namespace {

std::string_view bytes(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}
#define KV_TRAY_IMAGES(state)                                                                          \
  std::vector<TrayIconImage> {                                                                         \
    {16, bytes(kv_tray_icon_##state##_16, kv_tray_icon_##state##_16_size)},                           \
        {22, bytes(kv_tray_icon_##state##_22, kv_tray_icon_##state##_22_size)},                       \
        {24, bytes(kv_tray_icon_##state##_24, kv_tray_icon_##state##_24_size)},                       \
        {32, bytes(kv_tray_icon_##state##_32, kv_tray_icon_##state##_32_size)},                       \
        {48, bytes(kv_tray_icon_##state##_48, kv_tray_icon_##state##_48_size)},                       \
        {128, bytes(kv_tray_icon_##state##_128, kv_tray_icon_##state##_128_size)},                    \
  }

// Whether the symbolic icons are in place for the tray to name them.
std::atomic<bool> g_icon_theme_ready{false};

}  // namespace

const std::vector<TrayIconImage>& tray_icon_images(bool is_protected) {
  static const std::vector<TrayIconImage> on = KV_TRAY_IMAGES(protected);
  static const std::vector<TrayIconImage> off = KV_TRAY_IMAGES(not_protected);
  return is_protected ? on : off;
}

std::string_view tray_icon_symbolic_svg(bool is_protected) {
  return is_protected ? bytes(kv_tray_icon_protected_symbolic, kv_tray_icon_protected_symbolic_size)
                      : bytes(kv_tray_icon_not_protected_symbolic, kv_tray_icon_not_protected_symbolic_size);
}

std::string_view tray_icon_name(bool is_protected) {
  return is_protected ? "kestrelon-protected-symbolic" : "kestrelon-not-protected-symbolic";
}

platform::TrayIcon tray_icon(bool is_protected) {
  platform::TrayIcon icon;
  for (const TrayIconImage& image : tray_icon_images(is_protected)) icon.pngs.emplace_back(image.png);
  // A host that is given a name it cannot find may show a broken image instead of the
  // pixmaps, so the name is given only once the file is there.
  if (g_icon_theme_ready.load()) icon.name = std::string(tray_icon_name(is_protected));
  return icon;
}

Status install_tray_icon_theme(const std::filesystem::path& theme_dir) {
  const std::filesystem::path dir = theme_dir / "hicolor" / "scalable" / "status";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return err("could not create " + dir.string() + ": " + ec.message());
  for (bool is_protected : {true, false}) {
    const std::filesystem::path file = dir / (std::string(tray_icon_name(is_protected)) + ".svg");
    const std::string_view svg = tray_icon_symbolic_svg(is_protected);
    Result<std::optional<std::string>> present = config::read_data_file(file);
    if (present && *present && **present == svg) continue;
    if (Status s = config::atomic_write(file, svg); !s) return s;
  }
  return Status::success();
}

const char* health_name(ProtectionHealth h) {
  switch (h) {
    case ProtectionHealth::Off: return "Off";
    case ProtectionHealth::Protected: return "Protected";
    case ProtectionHealth::Degraded: return "Degraded";
  }
  return "Off";
}

ProtectionHealth health_from(bool enabled, bool proxy, bool pac) {
  if (!enabled) return ProtectionHealth::Off;
  return proxy && pac ? ProtectionHealth::Protected : ProtectionHealth::Degraded;
}

void set_app_handle(App* app) {
  App* expected = nullptr;
  g_app.compare_exchange_strong(expected, app);
}
App* app_handle() { return g_app.load(); }

// Tray errors are dropped without a log line: the display is refreshed every few
// seconds anyway, and a log line per failed refresh would flood the log.
void set_tray_state(App& app, ProtectionHealth health) {
  platform::Tray* tray = app.shell().tray(kTrayId);
  if (!tray) return;
  Display d = display_for(health);
  (void)tray->set_tooltip(d.tooltip);

  std::shared_ptr<TrayMenuState> menu = app.managed<TrayMenuState>();
  if (!menu) return;
  {
    std::lock_guard l(menu->status_mu);
    (void)tray->set_item_text(menu->status_item, d.status);
  }
  if (!menu->toggle_in_flight.load()) {
    std::lock_guard l(menu->toggle_mu);
    (void)tray->set_item_text(menu->toggle_item, d.toggle);
    (void)tray->set_item_enabled(menu->toggle_item, true);
  }
  // One exchange decides: of two racing calls for the same image only one sets it.
  // The first call after build_tray always sets it (icon_on starts at 255).
  std::uint8_t want = health == ProtectionHealth::Protected ? 1 : 0;
  std::lock_guard l(menu->icon_mu);
  if (menu->icon_on.exchange(want) != want) {
    (void)tray->set_icon(tray_icon(want == 1));
  }
}

void show_notification(App& app, std::string_view title, std::string_view body) {
  Status s = app.shell().notify(title, body);
  if (!s) {
    log::warn("quessel_shell_lib::tray", "could not show notification",
              {log::display("error", s.error()), log::str("title", title)});
  }
}

void remove_tray_icon() {
  if (App* app = app_handle()) app->shell().remove_tray(kTrayId);
}

std::vector<platform::MenuEntry> tray_menu() {
  using K = platform::MenuEntry::Kind;
  return {{K::Item, "status", "Protection: \u2026", false},
          {K::Separator, "", "", true},
          {K::Item, "toggle", "Turn protection on", true},
          {K::Separator, "", "", true},
          {K::Item, "open", "Open Kestrelon", true},
          {K::Item, "updates", "Check for updates", true},
          {K::Separator, "", "", true},
          {K::Quit, "", "Quit Kestrelon", true}};
}

Status build_tray(App& app) {
  // The images are checked first: a program built with a broken icon must not start
  // half-made.
  for (const TrayIconImage& image : tray_icon_images(true)) {
    if (image.png.size() < 8 || image.png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
      return err("the tray icon image is not a PNG image");
    }
  }
  app.manage(std::make_shared<TrayMenuState>());
  set_app_handle(&app);

  platform::TraySpec spec;
  // Without its symbolic icons the tray still shows its pixmaps.
  config::ensure_data_dir();
  const std::filesystem::path theme_dir = config::data_dir() / "icons";
  if (Status themed = install_tray_icon_theme(theme_dir); themed) {
    g_icon_theme_ready = true;
    spec.icon_theme_path = theme_dir.string();
  } else {
    log::warn(kTarget, "could not put the tray's symbolic icons in place", {log::display("error", themed.error())});
  }
  spec.id = std::string(kTrayId);
  spec.tooltip = "Kestrelon Vantle";
  spec.icon = tray_icon(true);
  spec.menu = tray_menu();
  platform::TrayHandlers handlers;
  handlers.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  handlers.on_left_click = [&app] { on_tray_icon_event(app); };
  Result<platform::Tray*> tray = app.shell().build_tray(std::move(spec), std::move(handlers));
  if (!tray) return err(tray.error());
  return Status::success();
}

void on_tray_menu_event(App& app, const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app);
  } else if (item_id == "updates") {
    show_main_window(app, "settings");
    app.runtime().spawn([&app]() { return tray_update_check(app); }, "tray_update_check");
  } else if (item_id == "toggle") {
    toggle_protection_from_tray(app);
  }
}

void on_tray_icon_event(App& app) { show_main_window(app); }

TrayToggleHooks default_tray_toggle_hooks() {
  TrayToggleHooks hooks;
  hooks.change = [](App& app, bool enabling) { return apply_protection(app, enabling); };
  hooks.look = [] {
    LiveHealth h = live_health();
    return health_from(h.enabled, h.proxy_listening, h.pac_serving);
  };
  return hooks;
}

void toggle_protection_from_tray(App& app, const TrayToggleHooks& hooks) {
  std::shared_ptr<TrayMenuState> menu = app.managed<TrayMenuState>();
  if (!menu) return;
  bool idle = false;
  if (!menu->toggle_in_flight.compare_exchange_strong(idle, true)) {
    log::debug(kTarget, "tray toggle ignored - one is already in flight");
    return;
  }
  // Only a fully working protection is turned off: a Degraded agent is turned on.
  bool live = hooks.look() == ProtectionHealth::Protected;
  if (platform::Tray* tray = app.shell().tray(kTrayId)) {
    std::lock_guard l(menu->toggle_mu);
    (void)tray->set_item_text(menu->toggle_item, live ? "Disconnecting\u2026" : "Connecting\u2026");
    (void)tray->set_item_enabled(menu->toggle_item, false);
  }
  bool enabling = !live;
  app.runtime().spawn([&app, enabling, hooks]() { return tray_toggle(app, enabling, hooks); }, "tray_toggle");
}

namespace {

// Clears the in-flight flag when the toggle ends, however it ends (an exception
// included), so the toggle item never stays frozen. It clears once: after the explicit
// clear the flag may already belong to the next toggle.
class InFlightReset {
 public:
  explicit InFlightReset(std::shared_ptr<TrayMenuState> menu) : menu_(std::move(menu)) {}
  ~InFlightReset() { clear(); }
  InFlightReset(const InFlightReset&) = delete;
  InFlightReset& operator=(const InFlightReset&) = delete;
  void clear() {
    if (menu_) menu_->toggle_in_flight.store(false);
    menu_.reset();
  }

 private:
  std::shared_ptr<TrayMenuState> menu_;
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

asio::awaitable<void> tray_toggle(App& app, bool enabling, TrayToggleHooks hooks) {
  using namespace asio::experimental::awaitable_operators;
  InFlightReset reset(app.managed<TrayMenuState>());
  // The limit counts from the task's first run. The loser of the race is cancelled: an
  // abandoned change stops at its next await and its guards let go of the protection
  // counter and the change lock.
  asio::steady_timer limit(co_await asio::this_coro::executor, hooks.limit);
  std::variant<Status, std::monostate> outcome =
      co_await (change_or_error(app, enabling, hooks) || limit.async_wait(asio::use_awaitable));
  reset.clear();

  Result<ProtectionHealth> looked = co_await run_blocking(app.runtime(), hooks.look);
  ProtectionHealth health = looked ? *looked : ProtectionHealth::Off;
  set_tray_state(app, health);

  if (outcome.index() == 0) {
    const Status& done = std::get<0>(outcome);
    if (done) co_return;
    log::error(kTarget, "tray toggle failed", {log::display("error", done.error()), log::num("enabling", enabling)});
    show_main_window(app);
    show_notification(app, enabling ? "Couldn't turn protection on" : "Couldn't turn protection off", done.error());
    co_return;
  }
  log::error(kTarget, "tray toggle timed out; reporting live state",
             {log::num("enabling", enabling), log::display("health", health_name(health))});
  // A turn-off has finished only when protection is off: a Degraded agent still has
  // protection.json enabled, so the supervisor and the next launch would bring it back.
  bool finished = enabling ? health == ProtectionHealth::Protected : health == ProtectionHealth::Off;
  if (finished) {
    show_notification(app, enabling ? "Protection is on" : "Protection is off",
                      "Setup took longer than usual, but it finished.");
  } else {
    show_main_window(app);
    show_notification(app, "Protection is taking longer than expected",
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
    log::warn(kTarget, "tray update check failed", {log::display("error", state.text)});
  }
  TrayNotification note = update_notification(state);
  show_notification(app, note.title, note.body);
}

}  // namespace kv::shell
