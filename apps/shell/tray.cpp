/*
 * Derives the tray health from three flags and names it, holds the process-wide App pointer, and
 * sends notifications and tray removal through the App's shell; a failed notification is only
 * logged.
 */
#include "tray.h"

#include <atomic>

#include "kv/log.h"

namespace kv::shell {
namespace {
std::atomic<App*> g_app{nullptr};
}

const char* health_name(ProtectionHealth h) {
  switch (h) {
    case ProtectionHealth::Off: return "Off";
    case ProtectionHealth::Protected: return "Protected";
    case ProtectionHealth::Degraded: return "Degraded";
  }
  // A value outside the three enumerators is named "Off".
  return "Off";
}

ProtectionHealth health_from(bool enabled, bool proxy, bool pac) {
  if (!enabled) return ProtectionHealth::Off;
  return proxy && pac ? ProtectionHealth::Protected : ProtectionHealth::Degraded;
}

void set_app_handle(App* app) {
  App* expected = nullptr;
  // Stores app only while the handle is still null, so the first non-null call wins.
  g_app.compare_exchange_strong(expected, app);
}
App* app_handle() { return g_app.load(); }

void set_tray_state(App&, ProtectionHealth) {}

void show_notification(App& app, std::string_view title, std::string_view body) {
  Status s = app.shell().notify(title, body);
  if (!s) {
    log::warn("quessel_shell_lib::tray", "could not show notification",
              {log::display("error", s.error()), log::str("title", title)});
  }
}

void remove_tray_icon() {
  if (App* app = app_handle()) app->shell().remove_tray("quessel");
}

}  // namespace kv::shell
