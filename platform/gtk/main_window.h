// The window `main` in the window program: a GTK window created hidden at start, its
// web page made when it is first shown. Window operations may come from any thread and are carried to the
// main thread; events for the page wait in a queue until the page has loaded.
#pragma once

#include <gtk/gtk.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <optional>
#include <utility>
#include <variant>

#include "kv/platform/assets.h"
#include "kv/platform/shell.h"
#include "main_thread.h"
#include "web_page.h"

namespace kv::platform::gtk {

struct WindowSetup {
  const AssetTable* assets = nullptr;
  bool devtools = false;
  std::filesystem::path web_data_dir;
  bool automation = false;
  std::string app_name;
  PageHooks page;  // on_ready is the window's own
  std::optional<std::string> section;  // the section the page opens on
  std::function<void(Window&, WindowEvent)> on_event;
  // The window moved, was resized, mapped, unmapped or changed state (after the fact).
  std::function<void()> on_change;
};

class MainWindow : public Window {
 public:
  MainWindow(MainThread& main, WindowSetup setup);
  ~MainWindow() override;

  std::string label() const override { return "main"; }
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status unminimize() override;
  Result<bool> is_focused() override;
  Result<bool> is_visible() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Status set_size_logical(double width, double height) override;
  Status set_position_physical(PhysicalPosition position) override;
  Status emit(std::string_view event, const json& payload) override;

  // The hooks are set after the window exists (before the loop runs).
  void set_event_hook(std::function<void(Window&, WindowEvent)> hook) { setup_.on_event = std::move(hook); }
  void set_invoke_handler(std::function<bool(Invocation&)> handler) { setup_.page.invoke = std::move(handler); }
  void set_change_hook(std::function<void()> hook) { setup_.on_change = std::move(hook); }
  void set_section_hook(std::function<void(const std::string&)> hook) { setup_.page.on_section = std::move(hook); }

  // Main thread: the section the page shows (see WebPage::read_section); nullopt when
  // there is no page; before the page exists, the section it will open on.
  void read_section(std::function<void(std::optional<std::string>)> done);

 private:
  struct Rect {
    int x, y, width, height;  // logical pixels
  };
  Status on_main(std::function<Status()> fn);
  template <class T>
  Result<T> query(std::function<Result<T>()> fn) { return main_.call<T>(std::move(fn)); }
  Rect frame_rect() const;
  int scale() const;
  void ensure_page();
  PageOptions page_options() const;
  void flush_events();

  MainThread& main_;
  WindowSetup setup_;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<WebPage> page_;
  bool page_failed_ = false;
  // Where the window goes, in logical pixels, once a caller has placed it; until then
  // GTK centres it on first show.
  std::optional<std::pair<int, int>> placed_;
  std::deque<std::pair<std::string, std::string>> pending_;
};

}  // namespace kv::platform::gtk
