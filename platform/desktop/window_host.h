// The window `main` as the agent holds it: the real window (GTK + WebKitGTK and the page)
// lives in the window program, which this host starts when the window is shown and
// ends a short while after it is hidden, so the web engine's memory goes back to the
// system and a crash of the web engine cannot end the agent.
//
// The two speak over a private socket (line_link.h). The program reports its window's
// state (visible, focused, geometry, monitors) whenever it changes, so every query here
// is answered at once from that copy; operations and page events go to it, and wait
// while it is starting (events up to a bound). The page's commands come back as
// `invoke` lines and are answered through the shell's invoke handler.
//
// Nothing the program sends can end or swell the agent: every line is read with its
// fields' types (window_wire.h) and dropped when they do not fit (a section the page
// does not have, too: it is the next program's argument); at most
// kMaxInvokesInFlight commands run for one program, and the ones beyond get a "busy"
// answer at once; a program that stops reading its answers is ended (line_link.h). A
// program that ends unasked while its window is wanted is started again (at once, then
// after 1, 2, 4 ... s, backoff.h); the user is told only when it keeps ending.
//
// Threads: operations and queries from any thread; everything else on the loop thread.
//
// The program is ended 10 s after a hide. Its unread answers are bounded at 16 MiB, past
// which it is killed. After 3 restarts the user is told ("Kestrelon's window closed
// unexpectedly", or "Couldn't open Kestrelon" when none opened its window) and the next
// show starts over.
//
// Its output goes to the log at debug level. Its first state report is the Opened window
// event; the host then sends the placement, show/focus and the events held meanwhile. The
// host ends it by closing the socket and kills its process group 5 s later if it hangs;
// PR_SET_PDEATHSIG ends it with the agent. A program that cannot start is logged and the
// user is notified.
#pragma once

#include <glib.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kv/platform/shell.h"
#include "main_thread.h"
#include "window_wire.h"

namespace kv::process {
class ChildProcess;
}

namespace kv::platform {

class LineLink;

struct WindowHostOptions {
  std::filesystem::path program;  // the window program
  std::vector<std::string> args;  // its fixed arguments
  // Automation (builds made for testing): the program runs from start to end of the
  // agent, since WebKitWebDriver's session lives in it.
  bool keep_running = false;
  std::chrono::milliseconds end_after_hide{10000};
  std::function<std::string(std::string_view)> command_not_found;
  // A notification for the user when the window could not be brought up.
  std::function<void(std::string_view title, std::string_view body)> notify;
  // The step of the restarts' back-off (tests make it short).
  std::chrono::milliseconds restart_unit{1000};
};

// Commands of one window program being worked on at once; the page has a handful.
inline constexpr std::size_t kMaxInvokesInFlight = 32;
// Consecutive unasked ends of the window program after which the user is told and the
// host stops starting it again until the next show.
inline constexpr unsigned kRestartsBeforeTelling = 3;

// Whether a WindowHost still lives, for the threads and tasks that answer it later (a
// window program's watcher, a command's answer): they post to the loop only while it
// lives, and what they post runs only if it still lives then.
struct WindowHostLife {
  std::mutex mu;
  bool alive = true;
  MainThread* main = nullptr;
  // Posts `fn` to the loop while the host lives; `fn` is dropped if it has gone by then.
  static void post(const std::shared_ptr<WindowHostLife>& life, std::function<void()> fn);
};

class WindowHost : public Window {
 public:
  WindowHost(MainThread& main, WindowHostOptions options);
  ~WindowHost() override;

  void set_invoke_handler(std::function<bool(Invocation&)> handler) { invoke_ = std::move(handler); }
  void set_event_hook(std::function<void(Window&, WindowEvent)> hook) { on_event_ = std::move(hook); }
  // Loop thread: starts the window program without showing the window (automation).
  void start();
  // Loop thread, at the end of the loop: the window program goes with the agent.
  void stop();
  // Loop thread: serves `fd` as the link of a window program this host did not start
  // (the link's tests and its fuzz target drive the host's side without a display). The
  // host treats it as its program's, except that there is no process to wait for or end.
  void adopt(int fd);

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

 private:
  // The window as last reported, or as placed by the agent since.
  struct State {
    bool visible = false;
    bool focused = false;
    std::optional<std::pair<double, double>> size;  // logical inner size
    std::optional<PhysicalPosition> position;        // outer, physical
    PhysicalSize decoration;                         // outer minus inner, physical
    double scale = 1.0;
    std::optional<Monitor> current, primary;
  };

  void on_loop(std::function<void()> fn);
  bool launch();
  void open_link(int fd);
  Status on_message(const json& message);
  void on_hello(const wire::WindowState& reported);
  void take_state(const wire::WindowState& reported, bool keep_placement);
  void on_invoke(wire::InvokeLine line);
  void on_program_end(unsigned generation, std::optional<int> exit_code);
  void restart_later(const std::string& how);
  void cancel_restart();
  void send(const json& message);
  void send_placement();
  void schedule_end();
  void cancel_end();
  void end_program();
  void failed(const std::string& what, const std::string& error);

  MainThread& main_;
  std::shared_ptr<WindowHostLife> life_;
  WindowHostOptions options_;
  std::function<bool(Invocation&)> invoke_;
  std::function<void(Window&, WindowEvent)> on_event_;

  mutable std::mutex mu_;
  State state_;  // under mu_

  // Loop thread only.
  std::shared_ptr<process::ChildProcess> child_;
  std::unique_ptr<LineLink> link_;
  unsigned generation_ = 0;
  bool connected_ = false;  // the program has reported its window
  bool ending_ = false;     // we ended it
  std::size_t in_flight_ = 0;  // this program's commands not answered yet
  bool told_busy_ = false;     // logged that this program's commands were turned away
  // This run of unasked ends: how many, whether any of those programs had opened its
  // window, and when the running one did.
  unsigned deaths_ = 0;
  bool streak_opened_ = false;
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
  guint restart_timer_ = 0;
  bool want_visible_ = false;
  bool want_focus_ = false;
  guint end_timer_ = 0;
  std::optional<std::string> section_;  // the page's section last reported (one of the page's)
  std::deque<std::pair<std::string, std::string>> pending_;
};

}  // namespace kv::platform
