/*
 * Runs the main window as its own program, driven by an agent over a line-based JSON link on a
 * file descriptor. The constructor builds the GTK window with hooks that turn its events, state
 * changes, section changes and page commands into lines for the agent. Lines from the agent arrive
 * in on_message, which performs window operations, forwards events to the page and settles pending
 * commands by id. run_window_program prepares GTK and the icon, runs the main loop until the link
 * ends or a fatal error is reported, then exits with a code that tells the two apart.
 */
#include "kv/platform/window_program.h"

#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <map>

#include "kv/log.h"
#include "kv/platform/app_origin.h"
#include "kv/platform/browser.h"
#include "kv/platform/shell.h"
#include "kv/strict_json.h"
#include "line_link.h"
#include "main_thread.h"
#include "main_window.h"
#include "kv/platform/web_runtime.h"
#include "window_icon.h"
#include "window_wire.h"

namespace kv::platform {
namespace {

// The log target under which this program's errors are written.
constexpr std::string_view kTarget = "quessel_shell_lib::window";

// The window and its link: the agent's lines become window operations; the window's
// changes, events and the page's commands go back as lines.
class WindowProgram {
 public:
  // The window is built before the link, and its hooks capture this, so they can fire before link_
  // is set.
  WindowProgram(MainThread& main, const WindowProgramOptions& options) : main_(main) {
    gtk::WindowSetup setup;
    setup.assets = options.assets;
    setup.devtools = options.devtools;
    setup.web_data_dir = options.web_data_dir;
    setup.automation = options.automation;
    setup.app_name = options.app_name;
    setup.section = options.section;
    // Only web, mail or phone links are opened; any other address is refused with an error the
    // page receives.
    setup.page.open_external = [](std::string_view url) -> Status {
      if (!is_external_link(url)) return err("not a web, mail or phone link");
      return open_external_link(url);
    };
    window_ = std::make_unique<gtk::MainWindow>(main_, std::move(setup));
    window_->set_event_hook([this](Window&, WindowEvent e) {
      report_state();
      // Events without a wire name still refresh the state but are not sent.
      if (std::string_view name = wire::window_event_name(e); !name.empty()) {
        link_->send({{"op", "window-event"}, {"event", std::string(name)}});
      }
    });
    window_->set_change_hook([this] { report_state(); });
    // The agent knows the open section at all times: a program that has to be started
    // again opens there too.
    window_->set_section_hook([this](const std::string& section) {
      if (link_) link_->send({{"op", "section"}, {"section", section}});
    });
    // Every command is claimed and handed to the agent under a fresh id counting up from 1; the
    // page's responder waits in replies_ until a reply line with that id comes back.
    window_->set_invoke_handler([this](Invocation& inv) {
      const std::uint64_t id = ++last_id_;
      replies_[id] = std::move(inv.respond);
      link_->send({{"op", "invoke"}, {"id", id}, {"name", inv.name}, {"args", inv.args}});
      return true;
    });
    // When the link ends, the main loop quits, so run_window_program returns and the window goes
    // away.
    link_ = std::make_unique<LineLink>(
        options.link_fd, [this](json message) { return on_message(message); },
        [](LinkEnd) {
          // The agent let go of the window (or ended): so does this program.
          gtk_main_quit();
        });
    report_state();  // the window exists
  }

  ~WindowProgram() {
    // Commands still unanswered settle the page's promises with an error.
    for (auto& [id, respond] : replies_) respond(err("the agent did not answer"));
  }

 private:
  template <class T>
  static T or_else(Result<T> r, T fallback) {
    return r ? std::move(*r) : std::move(fallback);
  }

  void report_state() {
    wire::WindowState s;
    // A failed query falls back to a default, so a state message is always produced.
    s.visible = or_else(window_->is_visible(), false);
    s.focused = or_else(window_->is_focused(), false);
    double scale = or_else(window_->scale_factor(), 1.0);
    s.scale = scale;
    PhysicalSize inner = or_else(window_->inner_size(), PhysicalSize{});
    PhysicalSize outer = or_else(window_->outer_size(), inner);
    // Width and height are sent in logical units; for example, inner 1800 x 1280 at scale 2 gives
    // 900 x 640.
    s.width = inner.width / scale;
    s.height = inner.height / scale;
    // Decoration is outer minus inner, floored at zero; when the outer size cannot be read it
    // falls back to inner, which makes decoration zero.
    s.decoration = {outer.width > inner.width ? outer.width - inner.width : 0,
                    outer.height > inner.height ? outer.height - inner.height : 0};
    s.position = or_else(window_->outer_position(), PhysicalPosition{});
    s.current = or_else<std::optional<Monitor>>(window_->current_monitor(), std::nullopt);
    s.primary = or_else<std::optional<Monitor>>(window_->primary_monitor(), std::nullopt);
    json message = wire::state_message(s);
    // A state identical to the last one sent is dropped, so the many hooks that call this do not
    // flood the link.
    if (message == last_state_) return;
    last_state_ = message;
    link_->send(message);
  }

  Status on_message(const json& m) {
    Result<wire::AgentLine> line = wire::read_agent_line(m);
    if (!line) return err(line.error());
    if (auto* op = std::get_if<wire::WindowOp>(&*line)) {
      switch (*op) {
        case wire::WindowOp::Show:
          (void)window_->show();
          break;
        case wire::WindowOp::Hide:
          // The section first: this program ends a while after the window is hidden.
          window_->read_section([this](std::optional<std::string> section) {
            if (section) link_->send({{"op", "section"}, {"section", *section}});
          });
          (void)window_->hide();
          break;
        case wire::WindowOp::Focus:
          (void)window_->set_focus();
          break;
        case wire::WindowOp::Unminimize:
          (void)window_->unminimize();
          break;
      }
    } else if (auto* size = std::get_if<wire::SizeLine>(&*line)) {
      (void)window_->set_size_logical(size->width, size->height);
    } else if (auto* position = std::get_if<PhysicalPosition>(&*line)) {
      (void)window_->set_position_physical(*position);
    } else if (auto* event = std::get_if<wire::EventLine>(&*line)) {
      // A payload that is not strict JSON is forwarded as null.
      std::optional<ordered_json> payload = parse_strict_json(event->payload);
      (void)window_->emit(event->event, payload ? *payload : json(nullptr));
      // Event lines and replies return here, skipping the state report that window operations get.
      return {};
    } else if (auto* reply = std::get_if<wire::ReplyLine>(&*line)) {
      auto it = replies_.find(reply->id);
      // A reply for an id no longer pending, such as a second reply to the same command, is
      // ignored.
      if (it == replies_.end()) return {};
      auto respond = std::move(it->second);
      // The entry is erased before the responder runs, so the id is already gone whatever the
      // responder does.
      replies_.erase(it);
      respond(std::move(reply->answer));
      return {};
    }
    // Reached only after a window operation, a size or a position line, so the agent sees their
    // effect.
    report_state();
    return {};
  }

  MainThread& main_;
  std::unique_ptr<gtk::MainWindow> window_;
  std::unique_ptr<LineLink> link_;
  std::uint64_t last_id_ = 0;
  std::map<std::uint64_t, std::function<void(Result<json>)>> replies_;
  json last_state_;
};

}  // namespace

int run_window_program(WindowProgramOptions options) {
  // The window goes with the agent, however the agent ends.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // gtk_init_check returns false instead of aborting when no display can be opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    log::error(kTarget, "the window program cannot open the display");
    return 1;
  }
  g_set_prgname(options.app_id.c_str());
  g_set_application_name(options.app_name.c_str());
  const auto& rgba = gtk::default_window_icon_rgba();
  GdkPixbuf* icon =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr);
  gtk_window_set_default_icon(icon);
  // The default icon setting keeps its own reference, so this one can be dropped.
  g_object_unref(icon);

  std::optional<std::string> fatal;
  // Only the first fatal message is kept, and the main loop is quit only when it is running; a
  // fatal report during construction is instead seen by the check before gtk_main.
  MainThread main([&fatal](std::string message) {
    if (!fatal) fatal = std::move(message);
    if (gtk_main_level() > 0) gtk_main_quit();
  });
  {
    WindowProgram program(main, options);
    if (!fatal) gtk_main();
    main.stop();
  }
  if (fatal) {
    log::error(kTarget, "the window program failed", {log::display("error", *fatal)});
    // A fatal error exits with 101, set apart from 1 for no display and 0 for a normal end.
    return 101;
  }
  return 0;
}

}  // namespace kv::platform
