/*
 * Implements the window `main`: a GTK toplevel, not shown at creation, whose signal handlers pass
 * close, focus and geometry changes to the hooks in WindowSetup, each wrapped in run_guarded.
 * Public actions go through on_main and reads through query, both carried onto the main thread by
 * MainThread::call. The web page is made by ensure_page on show, not at construction. emit queues
 * page events in pending_ until the page reports ready, and flush_events drains them in order.
 * placed_ keeps a caller's or the last mapped position, so geometry reads stay stable while the
 * window is hidden or was never shown.
 */
#include "main_window.h"

#include <algorithm>
#include <cmath>

#include "kv/log.h"
#include "kv/platform/bridge_message.h"

namespace kv::platform::gtk {
namespace {

constexpr std::string_view kTarget = "quessel_shell_lib::window";
// Events wait for the page only while it loads or before the window was ever shown;
// a tray-only agent that runs for weeks must not grow without bound meanwhile.
constexpr std::size_t kMaxPendingEvents = 256;

// GDK gives monitor geometry in logical pixels; multiplying by the integer scale gives physical
// ones. At scale 2, a monitor at (1920, 0) sized 1280x720 becomes (3840, 0) sized 2560x1440.
// Negative sizes clamp to 0 before the unsigned cast.
Monitor to_monitor(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  int s = std::max(1, gdk_monitor_get_scale_factor(m));
  return Monitor{{g.x * s, g.y * s},
                 {static_cast<std::uint32_t>(std::max(0, g.width * s)), static_cast<std::uint32_t>(std::max(0, g.height * s))},
                 static_cast<double>(s)};
}

// May still return null when the display has no monitors at all; every caller checks for it.
GdkMonitor* primary(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // X servers without RandR outputs (Xvfb) name no primary monitor: take the first.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m;
}

}  // namespace

// The extra reference keeps the window object alive until the destructor's unref, independent of
// GTK's own hold on toplevels.
MainWindow::MainWindow(MainThread& main, WindowSetup setup) : main_(main), setup_(std::move(setup)) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_ref(window_);
  gtk_window_set_title(window_, "Kestrelon");
  gtk_window_set_default_size(window_, 900, 640);
  GdkGeometry hints{};
  hints.min_width = 860;
  hints.min_height = 560;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  // Every handler gets `this` as user data, so the destructor can disconnect them all by that
  // pointer.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<MainWindow*>(data);
                     self->main_.run_guarded([&] {
                       if (self->setup_.on_event) self->setup_.on_event(*self, WindowEvent::CloseRequested);
                     });
                     return TRUE;  // the agent decides: the window is hidden, never destroyed
                   }),
                   this);
  // Focus handlers return FALSE so GTK's default focus handling still runs after the hook.
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<MainWindow*>(data);
                     self->main_.run_guarded([&] {
                       if (self->setup_.on_event) self->setup_.on_event(*self, WindowEvent::Focused);
                     });
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* self = static_cast<MainWindow*>(data);
                     self->main_.run_guarded([&] {
                       if (self->setup_.on_event) self->setup_.on_event(*self, WindowEvent::Unfocused);
                     });
                     return FALSE;
                   }),
                   this);
  // These four signals share one handler that only reports that something changed; the hook reads
  // the new state itself.
  for (const char* signal : {"configure-event", "map-event", "unmap-event", "window-state-event"}) {
    g_signal_connect(window_, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* self = static_cast<MainWindow*>(data);
                       self->main_.run_guarded([&] {
                         if (self->setup_.on_change) self->setup_.on_change();
                       });
                       return FALSE;
                     }),
                     this);
  }
  // Focus handlers run before GTK marks the window active: its state is read again once
  // it has.
  for (const char* signal : {"notify::is-active", "notify::visible"}) {
    g_signal_connect(window_, signal, G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                       auto* self = static_cast<MainWindow*>(data);
                       self->main_.run_guarded([&] {
                         if (self->setup_.on_change) self->setup_.on_change();
                       });
                     }),
                     this);
  }
  // Replaces any on_ready given in setup, so each finished page load drains the queued events.
  setup_.page.on_ready = [this] { flush_events(); };
  if (setup_.automation) {
    // A WebDriver session drives this window's own view, shown like the agent shows it.
    allow_automation(page_options(), setup_.app_name, [this]() -> WebKitWebView* {
      (void)show();
      // Null when the page could not be made, leaving the session without a view.
      return page_ ? page_->view() : nullptr;
    });
  }
}

PageOptions MainWindow::page_options() const {
  PageOptions o;
  o.assets = setup_.assets;
  o.devtools = setup_.devtools;
  o.data_dir = setup_.web_data_dir;
  o.automation = setup_.automation;
  o.section = setup_.section;
  return o;
}

// Handlers go first so no signal reaches a half-destroyed object; the page is dropped before the
// window reference is released.
MainWindow::~MainWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  page_.reset();
  g_object_unref(window_);
}

// MainThread::call needs a value type, so Status travels as Result<monostate>; an error from fn
// and an error from the call itself both come back as a failed Status.
Status MainWindow::on_main(std::function<Status()> fn) {
  Result<std::monostate> r = main_.call<std::monostate>([fn = std::move(fn)]() -> Result<std::monostate> {
    Status s = fn();
    if (!s) return err(s.error());
    return std::monostate{};
  });
  if (!r) return err(r.error());
  return {};
}

// Never below 1, which keeps the division in set_position_physical defined.
int MainWindow::scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))); }

// Sources in order: the real frame extents, decorations included, while mapped; else GTK's size
// with placed_ as position; else GTK's own position once a GdkWindow exists.
MainWindow::Rect MainWindow::frame_rect() const {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (gdk && gtk_widget_get_mapped(GTK_WIDGET(window_))) {
    GdkRectangle r{};
    gdk_window_get_frame_extents(gdk, &r);
    return {r.x, r.y, r.width, r.height};
  }
  int w = 0, h = 0;
  gtk_window_get_size(window_, &w, &h);
  if (placed_) return {placed_->first, placed_->second, w, h};
  if (gdk) {
    int x = 0, y = 0;
    gtk_window_get_position(window_, &x, &y);
    return {x, y, w, h};
  }
  // Never shown and never placed: report where GTK will centre it, as a desktop
  // reports a hidden window created centred.
  GdkMonitor* m = primary(gtk_widget_get_display(GTK_WIDGET(window_)));
  // Without a monitor, g is the window's own size at (0, 0), so the result is (0, 0). With a
  // 1920x1080 monitor at the origin and a 900x640 window it is (510, 220).
  GdkRectangle g{0, 0, w, h};
  if (m) gdk_monitor_get_geometry(m, &g);
  return {g.x + (g.width - w) / 2, g.y + (g.height - h) / 2, w, h};
}

// Does nothing once a page exists; after a failure page_ stays null, so the next show tries again
// and logs again.
void MainWindow::ensure_page() {
  if (page_) return;
  auto page = WebPage::create(main_, page_options(), setup_.page);
  if (!page) {
    // Protection does not depend on the window: the agent goes on in the tray.
    log::error(kTarget, "the web view could not be created", {log::display("error", page.error())});
    return;
  }
  page_ = std::move(*page);
  gtk_container_add(GTK_CONTAINER(window_), page_->widget());
  gtk_widget_show(page_->widget());
}

// Stops as soon as the page is not ready, leaving the rest queued in order for the next on_ready.
void MainWindow::flush_events() {
  while (page_ && page_->ready() && !pending_.empty()) {
    auto [event, payload] = std::move(pending_.front());
    pending_.pop_front();
    page_->deliver(event, payload);
  }
}

Status MainWindow::show() {
  return on_main([this]() -> Status {
    ensure_page();
    gtk_widget_show(GTK_WIDGET(window_));
    // Placed where asked; from now on GTK knows where the window is.
    placed_.reset();
    return {};
  });
}

Status MainWindow::hide() {
  return on_main([this]() -> Status {
    // A hidden window goes on reporting where it was: the focus-out that follows a
    // close request saves the geometry again, and must not save GTK's stale place.
    if (gtk_widget_get_mapped(GTK_WIDGET(window_))) {
      // Only a mapped window has real frame extents; an unmapped one keeps its earlier placed_.
      Rect r = frame_rect();
      placed_ = std::make_pair(r.x, r.y);
    }
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  });
}

Status MainWindow::set_focus() {
  return on_main([this]() -> Status {
    // Only a visible window is presented, so set_focus never shows a hidden one.
    if (gtk_widget_get_visible(GTK_WIDGET(window_))) gtk_window_present(window_);
    return {};
  });
}

Status MainWindow::unminimize() {
  return on_main([this]() -> Status {
    gtk_window_deiconify(window_);
    return {};
  });
}

Result<bool> MainWindow::is_focused() {
  return query<bool>([this]() -> Result<bool> {
    // Both conditions are needed: a hidden window must never report focus.
    return gtk_widget_get_visible(GTK_WIDGET(window_)) && gtk_window_is_active(window_);
  });
}

Result<bool> MainWindow::is_visible() {
  return query<bool>([this]() -> Result<bool> { return bool(gtk_widget_get_visible(GTK_WIDGET(window_))); });
}

Result<PhysicalSize> MainWindow::inner_size() {
  return query<PhysicalSize>([this]() -> Result<PhysicalSize> {
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    int s = scale();
    // GTK reports logical size; 450x320 at scale 2 gives 900x640 physical.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, w * s)), static_cast<std::uint32_t>(std::max(0, h * s))};
  });
}

Result<PhysicalSize> MainWindow::outer_size() {
  return query<PhysicalSize>([this]() -> Result<PhysicalSize> {
    Rect r = frame_rect();
    int s = scale();
    // Uses the frame, so unlike inner_size this includes decorations while mapped.
    return PhysicalSize{static_cast<std::uint32_t>(std::max(0, r.width * s)),
                        static_cast<std::uint32_t>(std::max(0, r.height * s))};
  });
}

Result<PhysicalPosition> MainWindow::outer_position() {
  return query<PhysicalPosition>([this]() -> Result<PhysicalPosition> {
    Rect r = frame_rect();
    int s = scale();
    // Logical (100, 50) at scale 2 becomes (200, 100).
    return PhysicalPosition{r.x * s, r.y * s};
  });
}

Result<double> MainWindow::scale_factor() {
  return query<double>([this]() -> Result<double> { return static_cast<double>(scale()); });
}

Result<std::optional<Monitor>> MainWindow::current_monitor() {
  return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    Rect r = frame_rect();
    // Width and height are at least 1 so a zero-sized window still overlaps the monitor it sits
    // on.
    GdkRectangle win{r.x, r.y, std::max(1, r.width), std::max(1, r.height)};
    // The monitor that holds most of the window; none when it lies off every monitor.
    GdkMonitor* best = nullptr;
    long best_area = 0;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{}, overlap{};
      gdk_monitor_get_geometry(m, &g);
      // The area uses long so large monitors cannot overflow int; the strict comparison keeps the
      // first monitor on a tie.
      if (gdk_rectangle_intersect(&win, &g, &overlap) && long(overlap.width) * overlap.height > best_area) {
        best = m;
        best_area = long(overlap.width) * overlap.height;
      }
    }
    if (!best) return std::optional<Monitor>{};
    return std::optional<Monitor>{to_monitor(best)};
  });
}

Result<std::optional<Monitor>> MainWindow::primary_monitor() {
  return query<std::optional<Monitor>>([this]() -> Result<std::optional<Monitor>> {
    GdkMonitor* m = primary(gtk_widget_get_display(GTK_WIDGET(window_)));
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>{to_monitor(m)};
  });
}

Status MainWindow::set_size_logical(double width, double height) {
  // NaN, infinity and sizes under 1 are refused before anything crosses threads; 899.6 by 640.4
  // becomes 900 by 640.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) return err("invalid window size");
  return on_main([this, width, height]() -> Status {
    int w = static_cast<int>(std::lround(width)), h = static_cast<int>(std::lround(height));
    // A window that was never shown takes its first size from the default size.
    if (!gtk_widget_get_mapped(GTK_WIDGET(window_))) gtk_window_set_default_size(window_, w, h);
    gtk_window_resize(window_, w, h);
    return {};
  });
}

Status MainWindow::set_position_physical(PhysicalPosition p) {
  return on_main([this, p]() -> Status {
    int s = scale();
    // Physical to logical by integer division, which truncates: (1001, 501) at scale 2 gives (500,
    // 250).
    placed_ = std::make_pair(p.x / s, p.y / s);
    // An explicit place replaces the centring of the first show.
    gtk_window_set_position(window_, GTK_WIN_POS_NONE);
    gtk_window_move(window_, placed_->first, placed_->second);
    return {};
  });
}

// Runs synchronously on the calling thread with no hop to the main thread; with a page, the answer
// comes from it.
void MainWindow::read_section(std::function<void(std::optional<std::string>)> done) {
  if (!page_) {
    done(setup_.section);
    return;
  }
  page_->read_section(std::move(done));
}

// Returns success at once; delivery or queueing happens later on the main thread.
Status MainWindow::emit(std::string_view event, const json& payload) {
  std::string name(event);
  std::string text = to_page_text(payload);
  main_.post([this, name = std::move(name), text = std::move(text)]() mutable {
    // Delivering directly only when the queue is empty keeps a new event behind those already
    // waiting.
    if (page_ && page_->ready() && pending_.empty()) {
      page_->deliver(name, text);
      return;
    }
    // When full, the oldest event is dropped: the 257th queued event pushes out the first.
    if (pending_.size() >= kMaxPendingEvents) pending_.pop_front();
    pending_.emplace_back(std::move(name), std::move(text));
  });
  return {};
}

}  // namespace kv::platform::gtk
