#include "window_host.h"

#include <glib.h>

#include <cmath>
#include <csignal>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "kv/log.h"
#include "kv/platform/app_origin.h"
#include "kv/platform/bridge_message.h"
#include "kv/process.h"
#include "backoff.h"
#include "line_link.h"
#include "window_wire.h"

namespace kv::platform {
namespace {

constexpr std::string_view kTarget = "quessel_shell_lib::window";
// Events wait for the window program only while it starts or while none runs; a
// tray-only agent that runs for weeks must not grow without bound meanwhile.
constexpr std::size_t kMaxPendingEvents = 256;
// A window program that does not end once its socket is closed is killed.
constexpr guint kEndGraceMs = 5000;
// The window's size until a program or the agent says otherwise (its default size).
constexpr double kDefaultWidth = 900, kDefaultHeight = 640;
// The program's lines are small (its commands and its window's state); the agent's
// answers are the large ones, and a program that leaves this much of them unread has
// stopped reading.
constexpr LineLinkLimits kLinkLimits{.max_line = std::size_t{1} << 20, .max_unsent = std::size_t{16} << 20};
// A program that kept its window a minute is a new start, not one more of a run of ends.
constexpr std::chrono::minutes kSettled{1};

}  // namespace

WindowHost::WindowHost(MainThread& main, WindowHostOptions options)
    : main_(main), life_(std::make_shared<WindowHostLife>()), options_(std::move(options)) {
  life_->main = &main;
}

void WindowHostLife::post(const std::shared_ptr<WindowHostLife>& life, std::function<void()> fn) {
  {
    std::lock_guard l(life->mu);
    if (!life->alive) return;
  }
  // Not under the lock: the loop runs `fn` at once when this is the loop's thread.
  life->main->post([life, fn = std::move(fn)] {
    {
      std::lock_guard l(life->mu);
      if (!life->alive) return;
    }
    // The host is ended on the loop, so it cannot go while this runs.
    fn();
  });
}

WindowHost::~WindowHost() {
  std::lock_guard l(life_->mu);
  life_->alive = false;
}

void WindowHost::on_loop(std::function<void()> fn) { WindowHostLife::post(life_, std::move(fn)); }

void WindowHost::start() {
  want_visible_ = false;
  if (!child_) (void)launch();
}

void WindowHost::stop() {
  ending_ = true;
  cancel_restart();
  if (link_) link_->close();
}

void WindowHost::adopt(int fd) {
  ++generation_;
  open_link(fd);
}

void WindowHost::open_link(int fd) {
  connected_ = false;
  ending_ = false;
  in_flight_ = 0;
  told_busy_ = false;
  opened_at_.reset();
  link_ = std::make_unique<LineLink>(
      fd, [this](json message) { return on_message(message); },
      [this](LinkEnd how) {
        // The end of its socket is the end of the program; its exit says how it ended.
        connected_ = false;
        // One that stopped reading (or sent a line no program sends) may never notice
        // that its socket closed: it is ended, as a program that died.
        if (how == LinkEnd::PeerUnfit && child_) ::kill(-child_->pid(), SIGKILL);
      },
      kLinkLimits);
}

bool WindowHost::launch() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    failed("the window could not be opened", std::strerror(errno));
    return false;
  }
  std::vector<std::string> args = options_.args;
  if (section_) args.insert(args.end(), {"--section", *section_});
  auto child = process::ChildProcess::spawn(options_.program, args, {.pass_fd = sv[1]});
  ::close(sv[1]);
  if (!child) {
    ::close(sv[0]);
    failed("the window could not be opened", options_.program.string() + ": " + child.error());
    return false;
  }
  const unsigned generation = ++generation_;
  child_ = std::shared_ptr<process::ChildProcess>(std::move(*child));
  open_link(sv[0]);
  log::info(kTarget, "window program started", {log::num("pid", child_->pid())});
  // Its output (GTK's and WebKit's warnings) goes to the log; its end comes back here.
  // The thread may outlive the host: it reaches it only through its life.
  std::thread([this, life = life_, child = child_, generation] {
    while (auto event = child->next_event(std::chrono::hours(24))) {
      if (event->kind == process::ChildEvent::Kind::Terminated) {
        WindowHostLife::post(life, [this, generation, code = event->exit_code] { on_program_end(generation, code); });
      } else if (event->kind == process::ChildEvent::Kind::Error) {
        WindowHostLife::post(life, [this, generation] { on_program_end(generation, std::nullopt); });
      } else {
        std::string line = event->text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) log::debug(kTarget, "window program output", {log::display("line", line)});
      }
    }
  }).detach();
  return true;
}

void WindowHost::failed(const std::string& what, const std::string& error) {
  // Protection does not depend on the window: the agent goes on in the tray, and the
  // next show tries again.
  log::error(kTarget, what, {log::display("error", error)});
  want_visible_ = false;
  if (options_.notify) {
    options_.notify("Couldn't open Kestrelon",
                    "The window could not be opened. Protection keeps running; try again from the tray.");
  }
}

void WindowHost::on_program_end(unsigned generation, std::optional<int> exit_code) {
  if (generation != generation_ || !child_) return;
  const bool expected = ending_;
  const bool was_wanted = want_visible_;
  const std::optional<std::chrono::steady_clock::time_point> opened_at = opened_at_;
  child_.reset();
  if (link_) link_->close();
  link_.reset();
  connected_ = false;
  ending_ = false;
  cancel_end();
  {
    std::lock_guard l(mu_);
    state_.visible = false;
    state_.focused = false;
  }
  if (expected) {
    log::info(kTarget, "window program ended");
    return;
  }
  std::string how = exit_code ? "exit code " + std::to_string(*exit_code) : std::string("ended by a signal");
  if (!was_wanted) {
    log::error(kTarget, "the window program ended unexpectedly", {log::display("error", how)});
    return;
  }
  if (opened_at && std::chrono::steady_clock::now() - *opened_at > kSettled) deaths_ = 0;
  if (deaths_ == 0) streak_opened_ = false;
  streak_opened_ = streak_opened_ || opened_at.has_value();
  restart_later(how);
}

void WindowHost::restart_later(const std::string& how) {
  if (deaths_ >= kRestartsBeforeTelling) {
    // It keeps ending: the user hears what happened, and the next show starts over.
    log::error(kTarget, "the window program keeps ending unexpectedly; it waits for the next show",
               {log::display("error", how), log::num("restarts", deaths_)});
    deaths_ = 0;
    want_visible_ = false;
    if (options_.notify) {
      if (streak_opened_) {
        options_.notify("Kestrelon's window closed unexpectedly",
                        "It closed again each time it was reopened. Protection keeps running in the tray; open "
                        "the window from there to try again.");
      } else {
        options_.notify("Couldn't open Kestrelon",
                        "The window could not be opened. Protection keeps running; try again from the tray.");
      }
    }
    return;
  }
  const std::chrono::milliseconds delay = retry_delay(deaths_, options_.restart_unit);
  ++deaths_;
  log::error(kTarget, "the window program ended unexpectedly; starting it again",
             {log::display("error", how), log::num("attempt", deaths_), log::num("delay_ms", delay.count())});
  cancel_restart();
  restart_timer_ = g_timeout_add(
      static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WindowHost*>(data);
        self->restart_timer_ = 0;
        self->main_.run_guarded([self] {
          if (self->want_visible_ && !self->child_) (void)self->launch();
        });
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowHost::cancel_restart() {
  if (restart_timer_) g_source_remove(restart_timer_);
  restart_timer_ = 0;
}

void WindowHost::send(const json& message) {
  if (link_ && connected_) link_->send(message);
}

void WindowHost::send_placement() {
  State s;
  {
    std::lock_guard l(mu_);
    s = state_;
  }
  if (s.size) send(wire::size_message(s.size->first, s.size->second));
  if (s.position) send(wire::move_message(*s.position));
}

Status WindowHost::on_message(const json& message) {
  Result<wire::ProgramLine> line = wire::read_program_line(message);
  if (!line) return err(line.error());
  // The section becomes the next program's argument: a name the page does not have (a
  // megabyte of it, say) would make every later start fail, so it is dropped and the
  // window opens on the last one the page has.
  if (auto* section = std::get_if<wire::SectionLine>(&*line); section && !is_page_section(section->section)) {
    return err("a section the page does not have");
  }
  struct Visitor {
    WindowHost& host;
    void operator()(const wire::WindowState& state) {
      if (!host.connected_) host.on_hello(state);
      else host.take_state(state, false);
    }
    void operator()(WindowEvent e) {
      if (host.on_event_) host.main_.run_guarded([&] { host.on_event_(host, e); });
    }
    void operator()(wire::InvokeLine& invoke) { host.on_invoke(std::move(invoke)); }
    void operator()(wire::SectionLine& section) { host.section_ = std::move(section.section); }
  };
  std::visit(Visitor{*this}, *line);
  return {};
}

void WindowHost::on_hello(const wire::WindowState& reported) {
  // What the agent placed before the program ran wins over the program's defaults.
  take_state(reported, true);
  connected_ = true;
  opened_at_ = std::chrono::steady_clock::now();
  send_placement();
  // The window's monitors are known from now on: the agent fits it to them.
  if (on_event_) main_.run_guarded([&] { on_event_(*this, WindowEvent::Opened); });
  if (want_visible_) {
    send({{"op", "unminimize"}});
    send({{"op", "show"}});
    if (want_focus_) send({{"op", "focus"}});
  }
  while (!pending_.empty()) {
    auto [event, payload] = std::move(pending_.front());
    pending_.pop_front();
    send(wire::event_message(event, payload));
  }
}

void WindowHost::take_state(const wire::WindowState& reported, bool keep_placement) {
  std::lock_guard l(mu_);
  state_.visible = reported.visible;
  state_.focused = reported.focused;
  state_.scale = reported.scale;
  state_.decoration = reported.decoration;
  state_.current = reported.current;
  state_.primary = reported.primary;
  if (!keep_placement || !state_.size) state_.size = std::make_pair(reported.width, reported.height);
  if (!keep_placement || !state_.position) state_.position = reported.position;
}

void WindowHost::on_invoke(wire::InvokeLine line) {
  const std::uint64_t id = line.id;
  if (in_flight_ >= kMaxInvokesInFlight) {
    // Turned away at once rather than left unread: the page's call settles, and the
    // program's other lines (its window closing, say) still get through.
    if (!told_busy_) {
      told_busy_ = true;
      log::warn(kTarget, "the window program asks for more commands at once than the agent takes; answering busy",
                {log::num("in_flight", in_flight_)});
    }
    send(wire::reply_message(id, err("busy: too many commands at once")));
    return;
  }
  ++in_flight_;
  Invocation inv;
  inv.name = std::move(line.name);
  inv.args = std::move(line.args);
  inv.window = "main";
  // The answer goes to the program that asked, if it still runs.
  const unsigned generation = generation_;
  inv.respond = [this, life = life_, id, generation](Result<json> answer) {
    WindowHostLife::post(life, [this, id, generation, answer = std::move(answer)] {
      if (generation != generation_) return;
      --in_flight_;
      send(wire::reply_message(id, answer));
    });
  };
  bool handled = false;
  main_.run_guarded([&] { handled = invoke_ && invoke_(inv); });
  if (!handled) {
    inv.respond(err(options_.command_not_found ? options_.command_not_found(inv.name)
                                               : "Command " + inv.name + " not found"));
  }
}

void WindowHost::schedule_end() {
  cancel_end();
  if (options_.keep_running || !child_) return;
  end_timer_ = g_timeout_add(
      static_cast<guint>(options_.end_after_hide.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WindowHost*>(data);
        self->end_timer_ = 0;
        self->main_.run_guarded([self] { self->end_program(); });
        return G_SOURCE_REMOVE;
      },
      this);
}

void WindowHost::cancel_end() {
  if (end_timer_) g_source_remove(end_timer_);
  end_timer_ = 0;
}

void WindowHost::end_program() {
  if (!child_ || want_visible_) return;
  ending_ = true;
  // The closed socket ends it; one that hangs is killed with everything it started.
  if (link_) link_->close();
  connected_ = false;
  const pid_t pid = child_->pid();
  const unsigned generation = generation_;
  struct Kill {
    WindowHost* self;
    pid_t pid;
    unsigned generation;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kEndGraceMs,
      [](gpointer data) -> gboolean {
        auto* k = static_cast<Kill*>(data);
        if (k->self->child_ && k->self->generation_ == k->generation) {
          log::warn(kTarget, "the window program did not end; killing it", {log::num("pid", k->pid)});
          ::kill(-k->pid, SIGKILL);
        }
        return G_SOURCE_REMOVE;
      },
      new Kill{this, pid, generation}, [](gpointer data) { delete static_cast<Kill*>(data); });
}

Status WindowHost::show() {
  on_loop([this] {
    want_visible_ = true;
    cancel_end();
    // A program we already let go of is on its way out: the window comes from a new one.
    // The user asking again is a new start, not one more restart of a run of ends.
    if (!child_ || ending_) {
      cancel_restart();
      deaths_ = 0;
      (void)launch();
      return;
    }
    send({{"op", "show"}});
  });
  return {};
}

Status WindowHost::hide() {
  {
    std::lock_guard l(mu_);
    state_.visible = false;
    state_.focused = false;
  }
  on_loop([this] {
    want_visible_ = false;
    want_focus_ = false;
    cancel_restart();
    send({{"op", "hide"}});
    schedule_end();
  });
  return {};
}

Status WindowHost::set_focus() {
  on_loop([this] {
    if (!want_visible_) return;
    want_focus_ = true;
    send({{"op", "focus"}});
  });
  return {};
}

Status WindowHost::unminimize() {
  on_loop([this] { send({{"op", "unminimize"}}); });
  return {};
}

Result<bool> WindowHost::is_focused() {
  std::lock_guard l(mu_);
  return state_.visible && state_.focused;
}

Result<bool> WindowHost::is_visible() {
  std::lock_guard l(mu_);
  return state_.visible;
}

Result<PhysicalSize> WindowHost::inner_size() {
  std::lock_guard l(mu_);
  auto [w, h] = state_.size.value_or(std::make_pair(kDefaultWidth, kDefaultHeight));
  return PhysicalSize{static_cast<std::uint32_t>(std::lround(w * state_.scale)),
                      static_cast<std::uint32_t>(std::lround(h * state_.scale))};
}

Result<PhysicalSize> WindowHost::outer_size() {
  Result<PhysicalSize> inner = inner_size();
  std::lock_guard l(mu_);
  return PhysicalSize{inner->width + state_.decoration.width, inner->height + state_.decoration.height};
}

Result<PhysicalPosition> WindowHost::outer_position() {
  std::lock_guard l(mu_);
  // Never shown and never placed: the desktop has not said where it goes yet.
  if (!state_.position) return err("the window has not been placed yet");
  return *state_.position;
}

Result<double> WindowHost::scale_factor() {
  std::lock_guard l(mu_);
  return state_.scale;
}

Result<std::optional<Monitor>> WindowHost::current_monitor() {
  std::lock_guard l(mu_);
  return state_.current;
}

Result<std::optional<Monitor>> WindowHost::primary_monitor() {
  std::lock_guard l(mu_);
  return state_.primary;
}

Status WindowHost::set_size_logical(double width, double height) {
  if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1) return err("invalid window size");
  {
    std::lock_guard l(mu_);
    state_.size = std::make_pair(width, height);
  }
  on_loop([this, width, height] { send(wire::size_message(width, height)); });
  return {};
}

Status WindowHost::set_position_physical(PhysicalPosition position) {
  {
    std::lock_guard l(mu_);
    state_.position = position;
  }
  on_loop([this, position] { send(wire::move_message(position)); });
  return {};
}

Status WindowHost::emit(std::string_view event, const json& payload) {
  on_loop([this, name = std::string(event), text = to_page_text(payload)]() mutable {
    if (link_ && connected_) {
      link_->send(wire::event_message(name, text));
      return;
    }
    if (pending_.size() >= kMaxPendingEvents) pending_.pop_front();
    pending_.emplace_back(std::move(name), std::move(text));
  });
  return {};
}

}  // namespace kv::platform
