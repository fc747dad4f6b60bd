/*
 * Implements the platform shell with no display, for tests: windows and trays keep state in
 * memory, and every visible effect is appended as one JSON line to the file named by
 * KESTRELON_HEADLESS_LOG. The shell's run loop executes posted functions in order on the thread
 * that called run, until quit sets an exit code and the queue is empty. Windows and trays guard
 * their state with mutexes of their own, separate from the loop's queue lock. Environment
 * variables let a test force notification failures and stand in for the user's browser.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "kv/platform/autostart.h"
#include "kv/platform/bridge_message.h"
#include "kv/platform/browser.h"
#include "kv/platform/headless.h"
#include "kv/platform/self.h"
#include "kv/log.h"

namespace kv::platform {
namespace {

// Appends one JSON line to KESTRELON_HEADLESS_LOG; every writer goes through here.
void record(json entry) {
  // The static mutex keeps lines from concurrent writers from interleaving; the variable is read
  // on each call, so with it unset or empty nothing is written.
  static std::mutex mu;
  const char* path = std::getenv("KESTRELON_HEADLESS_LOG");
  if (!path || !*path) return;
  std::lock_guard lock(mu);
  // The file is opened again in append mode for each entry, so a test can read or truncate it
  // between writes.
  std::ofstream out(path, std::ios::app);
  out << to_page_text(entry) << '\n';
}

class HeadlessWindow : public Window {
 public:
  // An attended start opens the window visible and focused; otherwise it starts hidden.
  HeadlessWindow(std::string label, bool attended) : label_(std::move(label)) {
    visible_ = attended;
    focused_ = attended;
  }
  std::string label() const override { return label_; }

  Status show() override {
    std::lock_guard l(mu_);
    visible_ = true;
    minimized_ = false;
    return {};
  }
  Status hide() override {
    std::lock_guard l(mu_);
    visible_ = false;
    focused_ = false;
    return {};
  }
  Status set_focus() override {
    std::lock_guard l(mu_);
    // Focus is granted only to a visible window; hide clears it.
    if (visible_) focused_ = true;
    return {};
  }
  Status unminimize() override {
    std::lock_guard l(mu_);
    minimized_ = false;
    return {};
  }
  Result<bool> is_focused() override {
    std::lock_guard l(mu_);
    return focused_;
  }
  Result<bool> is_visible() override {
    std::lock_guard l(mu_);
    return visible_;
  }
  Result<PhysicalSize> inner_size() override {
    std::lock_guard l(mu_);
    return PhysicalSize{static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_)};
  }
  // With no decoration, outer and inner sizes are equal.
  Result<PhysicalSize> outer_size() override { return inner_size(); }
  Result<PhysicalPosition> outer_position() override {
    std::lock_guard l(mu_);
    return position_;
  }
  // A scale of 1 makes logical and physical units the same, so set_size_logical stores its values
  // directly as pixels.
  Result<double> scale_factor() override { return 1.0; }
  Result<std::optional<Monitor>> current_monitor() override {
    std::lock_guard l(mu_);
    Monitor m = monitor();
    // Like a real desktop: no current monitor when the window lies off every screen.
    bool inside = position_.x + width_ > m.position.x && position_.x < m.position.x + int(m.size.width) &&
                  position_.y + height_ > m.position.y && position_.y < m.position.y + int(m.size.height);
    if (!inside) return std::optional<Monitor>{};
    return std::optional<Monitor>{m};
  }
  Result<std::optional<Monitor>> primary_monitor() override { return std::optional<Monitor>{monitor()}; }
  Status set_size_logical(double width, double height) override {
    std::lock_guard l(mu_);
    // Fractional sizes are truncated, so 900.7 becomes 900.
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    return {};
  }
  Status set_position_physical(PhysicalPosition p) override {
    std::lock_guard l(mu_);
    position_ = p;
    return {};
  }
  Status emit(std::string_view event, const json& payload) override {
    record(json{{"kind", "event"}, {"window", label_}, {"event", event}, {"payload", payload}});
    return {};
  }

 private:
  // One fixed 1920 x 1080 monitor at the origin, at scale 1; the default position (510, 220) is
  // ((1920 - 900) / 2, (1080 - 640) / 2).
  static Monitor monitor() { return Monitor{{0, 0}, {1920, 1080}, 1.0}; }

  std::mutex mu_;
  std::string label_;
  bool visible_ = false;
  bool focused_ = false;
  bool minimized_ = false;
  int width_ = 900;
  int height_ = 640;
  PhysicalPosition position_{510, 220};  // centred on the 1920x1080 monitor
};

class HeadlessTray : public Tray {
 public:
  explicit HeadlessTray(std::string id) : id_(std::move(id)) {}
  Status set_tooltip(std::string_view text) override {
    record(json{{"kind", "tray"}, {"id", id_}, {"tooltip", text}});
    return {};
  }
  Status set_icon(const TrayIcon& icon) override {
    std::size_t bytes = 0;
    // Only the count and total size of the icon images are recorded, not their bytes.
    for (const std::string& png : icon.pngs) bytes += png.size();
    record(json{{"kind", "tray"}, {"id", id_}, {"icon", icon.name}, {"icon_images", icon.pngs.size()},
                {"icon_bytes", bytes}});
    return {};
  }
  Status set_item_text(std::string_view item, std::string_view text) override {
    record(json{{"kind", "tray"}, {"id", id_}, {"item", item}, {"text", text}});
    return {};
  }
  Status set_item_enabled(std::string_view item, bool enabled) override {
    record(json{{"kind", "tray"}, {"id", id_}, {"item", item}, {"enabled", enabled}});
    return {};
  }

 private:
  std::string id_;
};

class HeadlessShell : public Shell {
 public:
  // The single window is labelled "main"; autostart is backed by an XDG autostart entry for this
  // executable.
  explicit HeadlessShell(HeadlessOptions options)
      : main_("main", options.attended),
        autostart_(make_xdg_autostart("Kestrelon Vantle", current_executable())) {}

  void set_invoke_handler(std::function<bool(Invocation&)> handler) override { handler_ = std::move(handler); }
  void set_window_event_hook(std::function<void(Window&, WindowEvent)> hook) override { hook_ = std::move(hook); }

  int run(std::function<Status()> ready) override {
    loop_thread_ = std::this_thread::get_id();
    // running_ is set before the ready hook runs, so calls to post from this thread during it run
    // at once.
    running_ = true;
    if (ready) {
      Status s = ready();
      // The ready hook words its own error (start-up adds "Failed to setup app: ").
      if (!s) throw std::runtime_error(s.error());
    }
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !queue_.empty() || exit_code_.has_value(); });
        // The loop ends only when an exit code is set and the queue is empty, so functions posted
        // before quit still run.
        if (queue_.empty() && exit_code_) break;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      fn();
    }
    running_ = false;
    return *exit_code_;
  }
  void quit(int code) override {
    std::lock_guard l(mu_);
    // The first code passed to quit is kept; later calls only wake the loop.
    if (!exit_code_) exit_code_ = code;
    cv_.notify_all();
  }
  void post(std::function<void()> fn) override {
    // On the loop thread a posted function runs at once, in place; before run starts or from other
    // threads it waits in the queue.
    if (on_main_thread()) {
      fn();
      return;
    }
    std::lock_guard l(mu_);
    queue_.push_back(std::move(fn));
    cv_.notify_all();
  }
  bool on_main_thread() const override { return running_ && std::this_thread::get_id() == loop_thread_; }

  Window* window(std::string_view label) override { return label == "main" ? &main_ : nullptr; }

  Result<Tray*> build_tray(TraySpec spec, TrayHandlers handlers) override {
    std::lock_guard l(tray_mu_);
    record(json{{"kind", "tray"}, {"id", spec.id}, {"built", true}, {"tooltip", spec.tooltip}});
    handlers_ = std::move(handlers);
    // Building a tray with an existing id replaces it, which invalidates the pointer returned
    // earlier; the handlers kept are those from the latest build.
    auto& slot = trays_[spec.id];
    slot = std::make_unique<HeadlessTray>(spec.id);
    return slot.get();
  }
  Tray* tray(std::string_view id) override {
    std::lock_guard l(tray_mu_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() ? nullptr : it->second.get();
  }
  void remove_tray(std::string_view id) override {
    std::lock_guard l(tray_mu_);
    // A line is recorded only when a tray was removed.
    if (trays_.erase(std::string(id))) record(json{{"kind", "tray"}, {"id", id}, {"removed", true}});
  }

  Status notify(std::string_view title, std::string_view body) override {
    // A non-empty value makes every notification fail, with that value as the error.
    if (const char* fail = std::getenv("KESTRELON_HEADLESS_NOTIFY_FAIL"); fail && *fail) {
      return err(fail);
    }
    record(json{{"kind", "notification"}, {"title", title}, {"body", body}});
    return {};
  }

  Autostart& autostart() override { return *autostart_; }

  // Recorded; a web link then goes to $BROWSER when it is set, so a test can play the
  // user's browser. Without BROWSER nothing is started.
  Status open_url(std::string_view url) override {
    record(json{{"kind", "open_url"}, {"url", url}});
    // Links that are not web links are only recorded.
    if (!is_web_link(url)) return {};
    // The helper gives no value when BROWSER is unset, and then the call succeeds without starting
    // anything.
    if (auto by_variable = open_with_browser_variable(url)) return *by_variable;
    return {};
  }

  // Starts nothing: the restart is recorded and the process ends as a restart would.
  Status restart(const std::filesystem::path& program, const std::vector<std::string>&) override {
    record(json{{"kind", "restart"}, {"program", program.string()}});
    // std::_Exit runs no destructors or exit handlers, so the log is flushed first.
    log::flush();
    std::_Exit(0);
  }

  // Test helper for the handlers of the tray (menu clicks and left clicks).
  const TrayHandlers& tray_handlers() const { return handlers_; }

 private:
  HeadlessWindow main_;
  std::unique_ptr<Autostart> autostart_;
  std::function<bool(Invocation&)> handler_;
  std::function<void(Window&, WindowEvent)> hook_;
  std::mutex tray_mu_;
  std::map<std::string, std::unique_ptr<HeadlessTray>> trays_;
  TrayHandlers handlers_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::atomic<bool> running_{false};
  std::thread::id loop_thread_;
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell(HeadlessOptions options) {
  return std::make_unique<HeadlessShell>(options);
}

}  // namespace kv::platform
