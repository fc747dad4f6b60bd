// The tray icon as a StatusNotifierItem on the session bus: the item
// (org.kde.StatusNotifierItem at /StatusNotifierItem under the name
// org.kde.StatusNotifierItem-<pid>-1) and its menu (com.canonical.dbusmenu, exported by
// libdbusmenu-glib). The item registers with org.kde.StatusNotifierWatcher, and again
// every time a watcher appears, so a tray host that starts late or restarts shows it.
// No GTK: the GTK shell uses it for its tray, and its tests need no display.
//
// Threads: create it on the thread that runs GLib's default main context (the GTK
// loop); its handlers run there and its setters must be called there. remove() may be
// called from any thread. Calls to other peers (the watcher) never block the loop; the
// only blocking calls go to the bus daemon itself, at create and remove.
//
// The picture goes over the bus as ARGB pixels decoded by gdk-pixbuf. A tooltip, icon or
// menu value equal to the one shown sends no signal, so a host is not woken for nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/platform/shell.h"
#include "kv/result.h"

namespace kv::platform {

// An icon as the item sends it: ARGB32, one 32-bit pixel per 4 bytes in network byte
// order (A, R, G, B), rows top to bottom.
struct ArgbImage {
  int width = 0;
  int height = 0;
  std::string pixels;
  bool operator==(const ArgbImage&) const = default;
};

// Decodes PNG bytes (any size) into the item's pixel format.
Result<ArgbImage> decode_png_argb(std::string_view png);

// The item's icon: the same picture at several sizes, for the host to pick from
// (IconPixmap), and the name of an icon under the item's IconThemePath that a host may
// show instead (IconName; empty for none).
struct ItemIcon {
  std::string name;
  std::vector<ArgbImage> images;
  bool operator==(const ItemIcon&) const = default;
};

// Decodes every image of a tray icon; fails on the first that is not one.
Result<ItemIcon> decode_tray_icon(const TrayIcon& icon);

struct StatusNotifierSpec {
  std::string id;        // the item's Id property
  std::string title;     // the item's Title property
  std::string tooltip;   // the tooltip's title
  ItemIcon icon;
  std::string icon_theme_path;  // the item's IconThemePath; empty for none
  std::vector<MenuEntry> menu;
};

struct StatusNotifierHandlers {
  std::function<void(const std::string& item_id)> on_menu;  // a plain item was clicked
  std::function<void()> on_activate;                        // the host's primary activation
  std::function<void()> on_quit;                            // the Quit entry was clicked
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu and asks for the item's bus name. Fails when there
  // is no session bus or the bus refuses the name or the object. A missing watcher is
  // not a failure: see host_present().
  static Result<std::unique_ptr<StatusNotifierItem>> create(StatusNotifierSpec spec,
                                                            StatusNotifierHandlers handlers);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Whether a watcher owned its name when the item was created.
  bool host_present() const;
  const std::string& bus_name() const;

  // Loop thread only. Each sends the item's change signal (or the menu's update), and
  // only when the value differs from the one shown: a caller that repeats itself (the
  // status monitor sets the whole display every few seconds) costs the host nothing.
  void set_tooltip(std::string_view text);
  void set_icon(ItemIcon icon);
  Status set_item_text(std::string_view item_id, std::string_view text);
  Status set_item_enabled(std::string_view item_id, bool enabled);

  // Hands what is queued for the bus (answers to the host's last calls) to the bus
  // daemon; for the way out, where the process ends right after.
  void flush();

  // Unexports the item and releases its name; any thread, once (later calls do
  // nothing). The menu object is let go of on the loop thread.
  void remove();

  struct State;

 private:
  explicit StatusNotifierItem(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace kv::platform
