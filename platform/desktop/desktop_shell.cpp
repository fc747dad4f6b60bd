// The desktop shell: GLib's main loop on the thread that made the shell, the window
// `main` (a host of the window program), the tray icon (a StatusNotifierItem),
// notifications, launch at login and the URL opener. No GTK: the tray needs only GIO,
// libdbusmenu-glib and gdk-pixbuf.
#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <vector>

#include "kv/log.h"
#include "kv/platform/app_origin.h"
#include "kv/platform/autostart.h"
#include "kv/platform/browser.h"
#include "kv/platform/desktop.h"
#include "kv/platform/notify.h"
#include "kv/platform/self.h"
#include "main_thread.h"
#include "status_notifier.h"
#include "kv/platform/web_runtime.h"
#include "window_host.h"

namespace kv::platform {
namespace {

// The tray icon as the agent sees it. Callers on any thread store the newest value of
// each property; one flush on the loop thread applies what is pending. Two calls from
// one thread therefore take effect in their order, and a burst of calls costs one
// round of signals. The icon is decoded on the caller's thread, so a bad image is the
// caller's error and the loop never decodes.
class DesktopTray : public Tray {
 public:
  DesktopTray(MainThread& main, std::unique_ptr<StatusNotifierItem> item, std::set<std::string, std::less<>> items)
      : main_(main), item_(std::move(item)), items_(std::move(items)) {}

  Status set_tooltip(std::string_view text) override {
    {
      std::lock_guard l(mu_);
      pending_.tooltip = std::string(text);
    }
    schedule();
    return {};
  }
  Status set_icon(const TrayIcon& icon) override {
    Result<ItemIcon> image = decode_tray_icon(icon);
    if (!image) return err(image.error());
    {
      std::lock_guard l(mu_);
      pending_.icon = std::move(*image);
    }
    schedule();
    return {};
  }
  Status set_item_text(std::string_view id, std::string_view text) override {
    if (!items_.contains(id)) return err("no menu item " + std::string(id));
    {
      std::lock_guard l(mu_);
      pending_.texts[std::string(id)] = std::string(text);
    }
    schedule();
    return {};
  }
  Status set_item_enabled(std::string_view id, bool enabled) override {
    if (!items_.contains(id)) return err("no menu item " + std::string(id));
    {
      std::lock_guard l(mu_);
      pending_.enabled[std::string(id)] = enabled;
    }
    schedule();
    return {};
  }

  // Any thread; the item leaves the bus at once.
  void remove() {
    removed_ = true;
    item_->remove();
  }
  bool removed() const { return removed_.load(); }
  void flush_bus() { item_->flush(); }

 private:
  struct Pending {
    std::optional<std::string> tooltip;
    std::optional<ItemIcon> icon;
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> enabled;
  };

  void schedule() {
    {
      std::lock_guard l(mu_);
      if (scheduled_) return;
      scheduled_ = true;
    }
    main_.post([this] { flush(); });
  }

  void flush() {
    Pending p;
    {
      std::lock_guard l(mu_);
      p = std::move(pending_);
      pending_ = {};
      scheduled_ = false;
    }
    if (removed_) return;
    if (p.tooltip) item_->set_tooltip(*p.tooltip);
    if (p.icon) item_->set_icon(std::move(*p.icon));
    for (auto& [id, text] : p.texts) (void)item_->set_item_text(id, text);
    for (auto& [id, on] : p.enabled) (void)item_->set_item_enabled(id, on);
  }

  MainThread& main_;
  std::unique_ptr<StatusNotifierItem> item_;
  const std::set<std::string, std::less<>> items_;
  std::mutex mu_;
  Pending pending_;
  bool scheduled_ = false;
  std::atomic<bool> removed_{false};
};

class DesktopShell : public Shell {
 public:
  explicit DesktopShell(DesktopOptions options)
      : options_(std::move(options)),
        main_([this](std::string message) { fail(std::move(message)); }),
        autostart_(make_xdg_autostart(options_.app_name, current_executable())),
        loop_(g_main_loop_new(nullptr, FALSE)) {
    WindowHostOptions host;
    host.program = options_.window_program;
    host.args = {"--app-id", options_.app_id, "--app-name", options_.app_name};
    if (!options_.web_data_dir.empty()) host.args.insert(host.args.end(), {"--data-dir", options_.web_data_dir.string()});
    if (options_.automation) host.args.push_back("--automation");
    host.keep_running = options_.automation;
    host.end_after_hide = options_.end_after_hide;
    host.command_not_found = options_.command_not_found;
    host.notify = [this](std::string_view title, std::string_view body) { (void)notify(title, body); };
    window_ = std::make_unique<WindowHost>(main_, std::move(host));
  }
  ~DesktopShell() override { g_main_loop_unref(loop_); }

  void set_invoke_handler(std::function<bool(Invocation&)> handler) override {
    window_->set_invoke_handler(std::move(handler));
  }
  void set_window_event_hook(std::function<void(Window&, WindowEvent)> hook) override {
    window_->set_event_hook(std::move(hook));
  }

  int run(std::function<Status()> ready) override {
    // A web view runtime that is missing altogether means the window can never show its
    // page, which is fatal at start.
    if (std::string missing = missing_web_runtime(KV_WEBKIT_EXEC_DIR); !missing.empty()) {
      throw std::runtime_error("the web view runtime is missing: " + missing);
    }
    // `ready` runs from the loop itself, once, before anything queued after it.
    struct Ready {
      DesktopShell* self;
      std::function<Status()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          auto* r = static_cast<Ready*>(data);
          r->self->main_.run_guarded([r] {
            if (!r->fn) return;
            Status s = r->fn();
            if (!s) r->self->fail(s.error());
          });
          return G_SOURCE_REMOVE;
        },
        new Ready{this, std::move(ready)}, [](gpointer data) { delete static_cast<Ready*>(data); });
    // WebKitWebDriver's session lives in the window program: it starts with the agent.
    if (options_.automation) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* self = static_cast<DesktopShell*>(data);
            self->main_.run_guarded([self] { self->window_->start(); });
            return G_SOURCE_REMOVE;
          },
          this, nullptr);
    }
    if (!exit_code_ && !fatal_) g_main_loop_run(loop_);
    main_.stop();
    window_->stop();
    // The process ends right after: the answer to the host's Quit click (and anything
    // else queued for the bus) goes out first.
    {
      std::lock_guard l(tray_mu_);
      for (auto& [id, tray] : trays_) {
        if (tray) tray->flush_bus();
      }
    }
    if (fatal_) throw std::runtime_error(*fatal_);
    return exit_code_.value_or(0);
  }

  void quit(int code) override {
    main_.post([this, code] {
      if (!exit_code_) exit_code_ = code;
      g_main_loop_quit(loop_);
    });
  }

  void post(std::function<void()> fn) override { main_.post(std::move(fn)); }
  bool on_main_thread() const override { return main_.current(); }

  Window* window(std::string_view label) override { return label == "main" ? window_.get() : nullptr; }

  // Loop thread. The item fails only when it cannot be decoded or exported; a missing
  // tray host is not a failure: the item registers once a host starts.
  Result<Tray*> build_tray(TraySpec spec, TrayHandlers handlers) override {
    Result<ItemIcon> icon = decode_tray_icon(spec.icon);
    if (!icon) return err(icon.error());
    StatusNotifierSpec item_spec;
    item_spec.id = spec.id;
    item_spec.title = options_.app_name;
    item_spec.tooltip = spec.tooltip;
    item_spec.icon = std::move(*icon);
    item_spec.icon_theme_path = spec.icon_theme_path;
    item_spec.menu = spec.menu;
    std::set<std::string, std::less<>> items;
    for (const MenuEntry& e : spec.menu) {
      if (e.kind == MenuEntry::Kind::Item) items.insert(e.id);
    }
    StatusNotifierHandlers item_handlers;
    item_handlers.on_menu = [this, fn = handlers.on_menu](const std::string& id) {
      if (fn) main_.run_guarded([&] { fn(id); });
    };
    item_handlers.on_activate = [this, fn = handlers.on_left_click] {
      if (fn) main_.run_guarded(fn);
    };
    // The Quit entry ends the loop with 0; the agent runs nothing of its own on the way.
    item_handlers.on_quit = [this] { quit(0); };
    Result<std::unique_ptr<StatusNotifierItem>> item =
        StatusNotifierItem::create(std::move(item_spec), std::move(item_handlers));
    if (!item) return err(item.error());
    if (!(*item)->host_present()) {
      log::warn("quessel_shell_lib::tray", "no tray host is running; the tray icon will show once one starts");
    }
    std::lock_guard l(tray_mu_);
    auto& slot = trays_[spec.id];
    if (slot) slot->remove();  // a tray built again under the same id replaces the old one
    retired_.push_back(std::move(slot));
    slot = std::make_unique<DesktopTray>(main_, std::move(*item), std::move(items));
    return slot.get();
  }
  Tray* tray(std::string_view id) override {
    std::lock_guard l(tray_mu_);
    auto it = trays_.find(std::string(id));
    return it == trays_.end() || !it->second || it->second->removed() ? nullptr : it->second.get();
  }
  // Any thread (the fatal path included). The tray object itself stays, so a caller
  // still holding it only changes an item that is no longer on the bus.
  void remove_tray(std::string_view id) override {
    std::lock_guard l(tray_mu_);
    auto it = trays_.find(std::string(id));
    if (it != trays_.end() && it->second) it->second->remove();
  }

  Status notify(std::string_view title, std::string_view body) override {
    return desktop_notify(options_.app_name, title, body);
  }

  Autostart& autostart() override { return *autostart_; }

  Status restart(const std::filesystem::path& program, const std::vector<std::string>& argv) override {
    if (Status started = start_replacement(program, argv); !started) return started;
    log::flush();
    std::_Exit(0);
  }

  Status open_url(std::string_view url) override {
    if (!is_external_link(url)) return err("not a web, mail or phone link");
    std::string u(url);
    Result<std::monostate> r = main_.call<std::monostate>([u]() -> Result<std::monostate> {
      // Web links honour $BROWSER; mail and phone links go to their GIO handlers.
      Status opened = open_external_link(u);
      if (!opened) return err(opened.error());
      return std::monostate{};
    });
    if (!r) return err(r.error());
    return {};
  }

 private:
  // A fatal error on the main thread: end the loop; run() rethrows it.
  void fail(std::string message) {
    if (!fatal_) fatal_ = std::move(message);
    g_main_loop_quit(loop_);
  }

  DesktopOptions options_;
  MainThread main_;
  std::unique_ptr<Autostart> autostart_;
  GMainLoop* loop_;
  std::unique_ptr<WindowHost> window_;
  std::mutex tray_mu_;
  std::map<std::string, std::unique_ptr<DesktopTray>> trays_;
  std::vector<std::unique_ptr<DesktopTray>> retired_;  // replaced trays, kept for callers holding them
  std::optional<int> exit_code_;     // main thread only
  std::optional<std::string> fatal_;  // main thread only
};

}  // namespace

Result<std::unique_ptr<Shell>> make_desktop_shell(DesktopOptions options) {
  // The window program opens the display; the agent only makes sure there is one to open.
  const char* x11 = g_getenv("DISPLAY");
  const char* wayland = g_getenv("WAYLAND_DISPLAY");
  if (!(x11 && *x11) && !(wayland && *wayland)) return err("cannot open the display: none is set");
  g_set_prgname(options.app_id.c_str());
  g_set_application_name(options.app_name.c_str());
  return std::unique_ptr<Shell>(std::make_unique<DesktopShell>(std::move(options)));
}

}  // namespace kv::platform
