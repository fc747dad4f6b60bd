#include "desktop/tray.h"

#include <memory>

#include "kv/log.h"

extern const unsigned char kv_tray_icon_protected[];
extern const std::size_t kv_tray_icon_protected_size;
extern const unsigned char kv_tray_icon_not_protected[];
extern const std::size_t kv_tray_icon_not_protected_size;

namespace kv::shell {
namespace {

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

std::string_view protected_icon_png() {
  return {reinterpret_cast<const char*>(kv_tray_icon_protected), kv_tray_icon_protected_size};
}
std::string_view not_protected_icon_png() {
  return {reinterpret_cast<const char*>(kv_tray_icon_not_protected), kv_tray_icon_not_protected_size};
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
  if (menu->icon_on.exchange(want) != want) {
    (void)tray->set_icon(want ? protected_icon_png() : not_protected_icon_png());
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

}  // namespace kv::shell
