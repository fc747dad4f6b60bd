#include "desktop/window_state.h"

#include <cmath>
#include <fmt/format.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>
#include <utility>

#include "kv/config/atomic_write.h"
#include "kv/config/data_file.h"
#include "kv/config/paths.h"
#include "kv/intercept/intercept.h"
#include "kv/log.h"
#include "kv/strict_json.h"
#include "protection/state.h"

namespace kv::shell {
namespace {

constexpr const char* kWindowLog = "quessel_shell_lib::window_state";
constexpr std::int32_t kMargin = 8;



std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The largest logical size the window's monitor (else the primary one) can show, never
// below the window's minimum; without a monitor, the largest size a desktop window has.
std::pair<double, double> fit_to_monitor(platform::Window& window, double width, double height) {
  constexpr double kLargest = 32767;
  double max_w = kLargest, max_h = kLargest;
  std::optional<platform::Monitor> monitor;
  if (auto current = window.current_monitor(); current && *current) monitor = **current;
  else if (auto primary = window.primary_monitor(); primary && *primary) monitor = **primary;
  if (monitor) {
    double scale = std::isfinite(monitor->scale_factor) && monitor->scale_factor > 0 ? monitor->scale_factor : 1.0;
    max_w = std::min(kLargest, monitor->size.width / scale);
    max_h = std::min(kLargest, monitor->size.height / scale);
  }
  return {std::clamp(width, kMinWidth, std::max(kMinWidth, max_w)),
          std::clamp(height, kMinHeight, std::max(kMinHeight, max_h))};
}

// The window's present logical size cut to its monitor, then its place kept on screen.
void fit_window_to_monitor(platform::Window& window) {
  auto inner = window.inner_size();
  auto scale = window.scale_factor();
  if (inner && scale && std::isfinite(*scale) && *scale > 0) {
    const double width = inner->width / *scale, height = inner->height / *scale;
    const auto [fit_w, fit_h] = fit_to_monitor(window, width, height);
    if (fit_w != width || fit_h != height) (void)window.set_size_logical(fit_w, fit_h);
  }
  keep_window_on_screen(window);
}

}  // namespace

void show_main_window(App& app, std::optional<std::string> section) {
  platform::Window* w = app.main_window();
  if (!w) {
    log::error("quessel_shell_lib::tray", "main window is missing", {log::str("label", "main")});
    return;
  }
  keep_window_on_screen(*w);
  // The page polls its status as soon as it is visible: let that poll probe afresh.
  intercept::invalidate_interception_status();
  prepare_status(app);
  (void)w->unminimize();
  (void)w->show();
  (void)w->set_focus();
  (void)w->emit("window-visibility", true);
  if (section) (void)w->emit("navigate", platform::json{{"section", *section}});
}

void on_main_window_event(App& app, platform::Window& window, platform::WindowEvent event) {
  if (window.label() != "main") return;
  switch (event) {
    case platform::WindowEvent::CloseRequested:
      // Closing hides: the agent goes on in the tray. The shell layer prevents the
      // close itself once this hook has run.
      save_window_state(app);
      (void)window.hide();
      (void)window.emit("window-visibility", false);
      break;
    case platform::WindowEvent::Unfocused:
      save_window_state(app);
      break;
    case platform::WindowEvent::Focused:
      (void)window.emit("window-visibility", true);
      break;
    case platform::WindowEvent::Opened:
      // The window program has just started: its monitors are known only now, so the
      // size and place restored (or kept) before are fitted to them again.
      fit_window_to_monitor(window);
      break;
    default:
      break;
  }
}

void keep_window_on_screen(platform::Window& window) {
  std::optional<platform::Monitor> monitor;
  if (auto current = window.current_monitor(); current && *current) monitor = **current;
  if (!monitor) {
    auto primary = window.primary_monitor();
    if (!primary || !*primary) return;
    monitor = **primary;
  }
  auto size = window.outer_size();
  auto pos = window.outer_position();
  if (!size || !pos) return;

  // Signed 32-bit pixel arithmetic, computed wide so that far-off values cannot overflow.
  std::int64_t mon_x = monitor->position.x, mon_y = monitor->position.y;
  std::int64_t mon_w = clamp_i32(monitor->size.width), mon_h = clamp_i32(monitor->size.height);
  std::int64_t win_w = clamp_i32(size->width), win_h = clamp_i32(size->height);
  std::int64_t room_x = mon_w > win_w ? mon_w - win_w : 0;
  std::int64_t room_y = mon_h > win_h ? mon_h - win_h : 0;
  auto place = [](std::int64_t at, std::int64_t mon, std::int64_t room) {
    std::int64_t lo = mon + kMargin;
    std::int64_t hi = std::max(lo, mon + room - kMargin);
    return clamp_i32(std::clamp(at, lo, hi));
  };
  std::int32_t new_x = place(pos->x, mon_x, room_x);
  std::int32_t new_y = place(pos->y, mon_y, room_y);
  if (new_x == pos->x && new_y == pos->y) return;
  (void)window.set_position_physical({new_x, new_y});
}

void save_window_state(App& app) {
  platform::Window* w = app.main_window();
  if (!w) return;
  auto inner = w->inner_size();
  auto pos = w->outer_position();
  auto scale = w->scale_factor();
  if (!inner || !pos || !scale) return;
  if (!std::isfinite(*scale) || *scale <= 0) return;
  double width = inner->width / *scale;
  double height = inner->height / *scale;
  // A minimised window reports a tiny size: saving it would shrink the next start.
  if (width < kMinWidth || height < kMinHeight) return;
  std::string text = serialize_geometry({pos->x, pos->y, width, height});
  (void)config::ensure_data_dir();
  // Replaced atomically: a crash mid-save keeps the previous geometry.
  (void)config::atomic_write(config::window_state_json_path(), text);
}

void restore_window_state(App&, platform::Window& window) {
  // A file that cannot be read (missing, a folder in its place, an I/O error) is the
  // default geometry without a word; only content that does not parse is worth a warning.
  // A FIFO or a huge file in its place counts as unreadable too, and never blocks.
  Result<std::optional<std::string>> text = config::read_data_file(config::window_state_json_path());
  if (!text || !*text) return;
  auto g = parse_geometry(**text);
  if (!g) {
    log::warn(kWindowLog, "window-state.json is unreadable; using the default geometry");
    return;
  }
  if (!(g->width >= kMinWidth) || !(g->height >= kMinHeight) || !std::isfinite(g->width) ||
      !std::isfinite(g->height)) {
    log::warn(kWindowLog, "saved window size is below the minimum; using the default geometry",
              {log::display("width", format_size(g->width)), log::display("height", format_size(g->height))});
    return;
  }
  // A size no desktop has (a hand-edited file, a monitor since removed) is cut to the
  // monitor; the toolkit would otherwise be handed it as it is.
  const auto [width, height] = fit_to_monitor(window, g->width, g->height);
  (void)window.set_size_logical(width, height);
  (void)window.set_position_physical({g->x, g->y});
  keep_window_on_screen(window);
}

}  // namespace kv::shell
