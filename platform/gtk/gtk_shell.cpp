// The GTK shell: GTK's main loop on the thread that made the shell, the window
// `main`, notifications, launch at login and the URL opener.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "kv/log.h"
#include "kv/platform/app_origin.h"
#include "kv/platform/autostart.h"
#include "kv/platform/browser.h"
#include "kv/platform/gtk.h"
#include "kv/platform/notify.h"
#include "kv/platform/self.h"
#include "main_thread.h"
#include "main_window.h"
#include "window_icon.h"

namespace kv::platform {
namespace {

using gtk::MainThread;
using gtk::MainWindow;

class GtkShell : public Shell {
 public:
  explicit GtkShell(GtkOptions options)
      : options_(std::move(options)),
        main_([this](std::string message) { fail(std::move(message)); }),
        autostart_(make_xdg_autostart(options_.app_name, current_executable())) {
    const auto& rgba = gtk::default_window_icon_rgba();
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4,
                                               nullptr, nullptr);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);

    gtk::WindowSetup setup;
    setup.assets = options_.assets;
    setup.devtools = options_.devtools;
    setup.web_data_dir = options_.web_data_dir;
    setup.automation = options_.automation;
    setup.app_name = options_.app_name;
    setup.page.not_found = options_.command_not_found;
    setup.page.open_external = [this](std::string_view url) { return open_url(url); };
    window_ = std::make_unique<MainWindow>(main_, std::move(setup));
  }

  void set_invoke_handler(std::function<bool(Invocation&)> handler) override {
    window_->set_invoke_handler(std::move(handler));
  }
  void set_window_event_hook(std::function<void(Window&, WindowEvent)> hook) override {
    window_->set_event_hook(std::move(hook));
  }

  int run(std::function<Status()> ready) override {
    // The window exists; a web view runtime that is missing altogether means it can
    // never show its page, which is fatal at start.
    if (std::string missing = gtk::missing_web_runtime(); !missing.empty()) {
      throw std::runtime_error("the web view runtime is missing: " + missing);
    }
    // `ready` runs from the loop itself, once, before anything queued after it.
    struct Ready {
      GtkShell* self;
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
    if (!exit_code_ && !fatal_) gtk_main();
    main_.stop();
    if (fatal_) throw std::runtime_error(*fatal_);
    return exit_code_.value_or(0);
  }

  void quit(int code) override {
    main_.post([this, code] {
      if (!exit_code_) exit_code_ = code;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void post(std::function<void()> fn) override { main_.post(std::move(fn)); }
  bool on_main_thread() const override { return main_.current(); }

  Window* window(std::string_view label) override { return label == "main" ? window_.get() : nullptr; }

  // The StatusNotifierItem tray is not part of this shell yet: say so rather than
  // pretend an icon exists.
  Result<Tray*> build_tray(TraySpec, TrayHandlers) override { return err("the tray icon is not available yet"); }
  Tray* tray(std::string_view) override { return nullptr; }
  void remove_tray(std::string_view) override {}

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
      if (is_web_link(u)) {
        Status opened = open_in_browser(u);
        if (!opened) return err(opened.error());
        return std::monostate{};
      }
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "no handler for the link";
        g_clear_error(&error);
        return err(text);
      }
      return std::monostate{};
    });
    if (!r) return err(r.error());
    return {};
  }

 private:
  // A fatal error on the main thread: end the loop; run() rethrows it.
  void fail(std::string message) {
    if (!fatal_) fatal_ = std::move(message);
    if (gtk_main_level() > 0) gtk_main_quit();
  }

  GtkOptions options_;
  MainThread main_;
  std::unique_ptr<Autostart> autostart_;
  std::unique_ptr<MainWindow> window_;
  std::optional<int> exit_code_;     // main thread only
  std::optional<std::string> fatal_;  // main thread only
};

}  // namespace

Result<std::unique_ptr<Shell>> make_gtk_shell(GtkOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = g_getenv("DISPLAY");
    return err(std::string("cannot open the display") + (display && *display ? std::string(" ") + display : ": none is set"));
  }
  g_set_prgname(options.app_id.c_str());
  g_set_application_name(options.app_name.c_str());
  return std::unique_ptr<Shell>(std::make_unique<GtkShell>(std::move(options)));
}

}  // namespace kv::platform
