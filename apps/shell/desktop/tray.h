// The tray: the icon with its menu, built by the set-up step (build_tray), and the
// protection health it shows. AgentTray is the App's HealthDisplay: protection and the
// set-up step show a health through App::show_health, never through the tray itself.
// The menu's handlers live here; the toggle and update-check tasks they start are in
// tray_tasks.h.
//
// Threads: the menu and icon handlers run on the event-loop thread, including the
// toggle's first readings; show_health may be called from any thread.
//
// For a health the tray sets the tooltip, the status line, the toggle item and the image;
// build_tray makes the eight-entry menu; remove_tray_icon takes the icon off the bus at
// the end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/health.h"
#include "kv/result.h"

namespace kv::shell {

// The tray icon's id; the tray holds exactly one icon.
inline constexpr std::string_view kTrayId = "quessel";

// The menu as it is built, top to bottom: status, separator, toggle, separator, open,
// updates, separator, Quit.
std::vector<platform::MenuEntry> tray_menu();

class AgentTray final : public HealthDisplay, public std::enable_shared_from_this<AgentTray> {
 public:
  // `named_icons`: the symbolic icons are in place, so the icon may carry their name.
  AgentTray(App& app, bool named_icons) : app_(app), named_icons_(named_icons) {}

  App& app() { return app_; }

  // Tooltip, status line, toggle item (unless a tray toggle runs) and the image. Tray
  // errors are dropped without a log line: the display is refreshed every few seconds
  // anyway, and a log line per failed refresh would flood the log.
  void show_health(ProtectionHealth health) override;

  // The icon as this tray shows it (with the symbolic name once installed).
  platform::TrayIcon icon(bool is_protected) const;

  // The handlers build_tray installs (event-loop thread): a menu item by its id, and a
  // left-button click released on the icon.
  void on_menu(const std::string& item_id);
  void on_icon();

  // The toggle item while a toggle started from the tray runs: claimed by one toggle
  // at a time (false when one already runs); show_toggle_running then shows
  // "Connecting…"/"Disconnecting…", disabled, until released and shown again.
  bool claim_toggle();
  void show_toggle_running(bool live_protected);
  void release_toggle() { toggle_in_flight_.store(false); }
  bool toggle_in_flight() const { return toggle_in_flight_.load(); }

  // Which image the icon shows: 0 not protected, 1 protected, 255 none applied yet.
  std::uint8_t image_shown() const { return icon_on_.load(); }

 private:
  App& app_;
  const bool named_icons_;
  // Each mutex serialises the updates of its item.
  std::mutex status_mu_;
  std::mutex toggle_mu_;
  // icon_mu_ holds the exchange and the image change together: two racing calls
  // otherwise could set their images in the opposite order of their exchanges and
  // leave the wrong image for good (the next call for the same want skips the repair).
  std::mutex icon_mu_;
  std::atomic<std::uint8_t> icon_on_{255};
  std::atomic<bool> toggle_in_flight_{false};
};

// Builds the icon with its menu and handlers, puts the symbolic icons in place and
// makes the tray the App's health display. Fails when the icon cannot be decoded or the
// shell cannot make the icon (for the set-up step, which then ends the agent).
Result<std::shared_ptr<AgentTray>> build_tray(App& app);

// Takes the icon off the desktop (Quit, a fatal error); nothing when there is none.
void remove_tray_icon(App& app);

}  // namespace kv::shell
