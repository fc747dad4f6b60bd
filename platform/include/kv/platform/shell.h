// The desktop shell layer: the narrow interface through which the agent uses the
// desktop (main-thread event loop, the one window with its web page, the tray icon,
// notifications, launch at login). Backends: desktop/ (GLib's loop, a StatusNotifierItem
// tray, libnotify, XDG autostart, and the window in the window program: GTK 3 +
// WebKitGTK 4.1) and headless/ (in-memory window, tray and notifications recorded as
// JSON lines; used by quessel-invoke and tests).
//
// Threads: the event loop runs on the thread that called Shell::run. Every operation
// may be called from any thread; backends carry window and tray work to the event
// loop themselves. Handlers registered here are called on the event-loop thread.
// Failures are values; callers of window and tray operations mostly drop them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/result.h"

namespace kv::platform {

using json = nlohmann::ordered_json;

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// A monitor's full area in physical pixels.
struct Monitor {
  PhysicalPosition position;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// Opened: the window exists on the desktop, so its monitors can be read (the window
// program has started); the agent fits the window to them.
enum class WindowEvent { CloseRequested, Focused, Unfocused, Moved, Resized, Opened, Other };

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;

  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Result<bool> is_focused() = 0;
  virtual Result<bool> is_visible() = 0;

  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalSize> outer_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<double> scale_factor() = 0;
  // nullopt when the shell cannot tell (the window lies off every monitor).
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  virtual Status set_size_logical(double width, double height) = 0;
  virtual Status set_position_physical(PhysicalPosition position) = 0;

  // Sends an event to this window's page as JSON (never as script text). Events sent
  // before the page is ready are delivered once it is.
  virtual Status emit(std::string_view event, const json& payload) = 0;
};

// The tray's context menu, top to bottom.
struct MenuEntry {
  enum class Kind { Item, Separator, Quit };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
};

// The tray icon: the same picture drawn for several sizes (PNG bytes each; the host
// picks one for its panel), and the name of a symbolic icon under the tray's icon theme
// path that a host may show instead, recoloured for its panel (empty for none).
struct TrayIcon {
  std::vector<std::string> pngs;
  std::string name;
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  TrayIcon icon;
  std::string icon_theme_path;  // where `icon.name` is found; empty for none
  std::vector<MenuEntry> menu;
};

struct TrayHandlers {
  std::function<void(const std::string& item_id)> on_menu;
  // A left-button click released on the icon (for a StatusNotifierItem, the host's
  // primary activation: which click that is, the host decides).
  std::function<void()> on_left_click;
};

class Tray {
 public:
  virtual ~Tray() = default;
  virtual Status set_tooltip(std::string_view text) = 0;
  virtual Status set_icon(const TrayIcon& icon) = 0;
  virtual Status set_item_text(std::string_view item_id, std::string_view text) = 0;
  virtual Status set_item_enabled(std::string_view item_id, bool enabled) = 0;
};

// Launch at login for the current user.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<bool> is_enabled() = 0;
  virtual Status enable() = 0;
  virtual Status disable() = 0;
};

// One command call from the page. `respond` answers it exactly once, from any thread.
struct Invocation {
  std::string name;
  json args;            // always an object
  std::string window;   // label of the window whose page made the call
  std::function<void(Result<json>)> respond;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Hooks, registered before run().
  virtual void set_invoke_handler(std::function<bool(Invocation&)> handler) = 0;
  virtual void set_window_event_hook(std::function<void(Window&, WindowEvent)> hook) = 0;

  // Runs the event loop on the calling thread; `ready` runs on it once, after the
  // windows exist and before any other event. Returns the exit code given to quit().
  virtual int run(std::function<Status()> ready) = 0;
  virtual void quit(int code) = 0;

  // Runs `fn` on the event-loop thread (at once when already there).
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_main_thread() const = 0;

  // nullptr when no window has this label.
  virtual Window* window(std::string_view label) = 0;

  virtual Result<Tray*> build_tray(TraySpec spec, TrayHandlers handlers) = 0;
  virtual Tray* tray(std::string_view id) = 0;
  virtual void remove_tray(std::string_view id) = 0;

  // One desktop notification: a short title and a one-line body.
  virtual Status notify(std::string_view title, std::string_view body) = 0;

  virtual Autostart& autostart() = 0;

  // Opens an http(s) URL in the default browser.
  virtual Status open_url(std::string_view url) = 0;

  // Ends this process with exit code 0 and starts `program` with `argv` in its place
  // (the desktop shell; the headless shell only records the restart). Returns only when
  // the new process could not be started. Event-loop thread.
  virtual Status restart(const std::filesystem::path& program, const std::vector<std::string>& argv) = 0;
};

}  // namespace kv::platform
