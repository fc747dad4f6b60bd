#include "desktop/tray.h"

#include "desktop/tray_icons.h"
#include "desktop/tray_tasks.h"
#include "desktop/window_state.h"
#include "kv/config/paths.h"
#include "kv/log.h"

namespace kv::shell {
namespace {

constexpr const char* kTrayLog = "quessel_shell_lib::tray";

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

constexpr const char* kStatusItem = "status";
constexpr const char* kToggleItem = "toggle";

}  // namespace

std::vector<platform::MenuEntry> tray_menu() {
  using K = platform::MenuEntry::Kind;
  return {{K::Item, kStatusItem, "Protection: \u2026", false},
          {K::Separator, "", "", true},
          {K::Item, kToggleItem, "Turn protection on", true},
          {K::Separator, "", "", true},
          {K::Item, "open", "Open Kestrelon", true},
          {K::Item, "updates", "Check for updates", true},
          {K::Separator, "", "", true},
          {K::Quit, "", "Quit Kestrelon", true}};
}

platform::TrayIcon AgentTray::icon(bool is_protected) const { return tray_icon(is_protected, named_icons_); }

void AgentTray::show_health(ProtectionHealth health) {
  platform::Tray* tray = app_.shell().tray(kTrayId);
  if (!tray) return;
  Display d = display_for(health);
  (void)tray->set_tooltip(d.tooltip);
  {
    std::lock_guard l(status_mu_);
    (void)tray->set_item_text(kStatusItem, d.status);
  }
  if (!toggle_in_flight_.load()) {
    std::lock_guard l(toggle_mu_);
    (void)tray->set_item_text(kToggleItem, d.toggle);
    (void)tray->set_item_enabled(kToggleItem, true);
  }
  // One exchange decides: of two racing calls for the same image only one sets it.
  // The first call after build_tray always sets it (icon_on_ starts at 255).
  std::uint8_t want = health == ProtectionHealth::Protected ? 1 : 0;
  std::lock_guard l(icon_mu_);
  if (icon_on_.exchange(want) != want) (void)tray->set_icon(icon(want == 1));
}

bool AgentTray::claim_toggle() {
  bool idle = false;
  return toggle_in_flight_.compare_exchange_strong(idle, true);
}

void AgentTray::show_toggle_running(bool live_protected) {
  if (platform::Tray* tray = app_.shell().tray(kTrayId)) {
    std::lock_guard l(toggle_mu_);
    (void)tray->set_item_text(kToggleItem, live_protected ? "Disconnecting\u2026" : "Connecting\u2026");
    (void)tray->set_item_enabled(kToggleItem, false);
  }
}

void AgentTray::on_menu(const std::string& item_id) {
  if (item_id == "open") {
    show_main_window(app_);
  } else if (item_id == "updates") {
    show_main_window(app_, "settings");
    App& app = app_;
    app_.runtime().spawn([&app]() { return tray_update_check(app); }, "tray_update_check");
  } else if (item_id == kToggleItem) {
    toggle_protection_from_tray(*this);
  }
}

void AgentTray::on_icon() { show_main_window(app_); }

Result<std::shared_ptr<AgentTray>> build_tray(App& app) {
  // The images are checked first: a program built with a broken icon must not start
  // half-made.
  for (const TrayIconImage& image : tray_icon_images(true)) {
    if (image.png.size() < 8 || image.png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) {
      return err("the tray icon image is not a PNG image");
    }
  }
  platform::TraySpec spec;
  // Without its symbolic icons the tray still shows its pixmaps. They go to the data
  // directory, so whatever way the agent was installed, they are where its tray points.
  config::ensure_data_dir();
  const std::filesystem::path theme_dir = config::data_dir() / "icons";
  bool named = false;
  if (Status themed = install_tray_icon_theme(theme_dir); themed) {
    named = true;
    spec.icon_theme_path = theme_dir.string();
  } else {
    log::warn(kTrayLog, "could not put the tray's symbolic icons in place", {log::display("error", themed.error())});
  }
  auto tray = std::make_shared<AgentTray>(app, named);
  spec.id = std::string(kTrayId);
  spec.tooltip = "Kestrelon Vantle";
  spec.icon = tray->icon(true);
  spec.menu = tray_menu();
  platform::TrayHandlers handlers;
  // The App holds the tray for its whole life, so the handlers may hold it plainly.
  AgentTray* self = tray.get();
  handlers.on_menu = [self](const std::string& id) { self->on_menu(id); };
  handlers.on_left_click = [self] { self->on_icon(); };
  Result<platform::Tray*> built = app.shell().build_tray(std::move(spec), std::move(handlers));
  if (!built) return err(built.error());
  app.set_health_display(tray);
  return tray;
}

void remove_tray_icon(App& app) { app.shell().remove_tray(kTrayId); }

}  // namespace kv::shell
