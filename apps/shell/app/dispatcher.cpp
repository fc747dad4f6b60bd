#include "app/dispatcher.h"

#include <array>
#include <fmt/format.h>

#include "app/disclosure_notice.h"
#include "app/managed_settings.h"
#include "app/uninstall.h"
#include "core/args.h"
#include "core/blocking.h"
#include "core/logging.h"
#include "core/relaunch.h"
#include "fleet/fleet.h"
#include "protection/protection.h"
#include "protection/state.h"
#include "protection/status.h"
#include "protection/tools.h"

namespace kv::shell {

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

namespace {

using Answer = Result<json>;
using Respond = std::function<void(Answer)>;

Answer null_answer(const Status& s) {
  if (!s) return err(s.error());
  return json(nullptr);
}

template <class T>
Answer value_answer(Result<T> r) {
  if (!r) return err(r.error());
  return json(std::move(r.value()));
}

// A command whose whole work is one blocking call on the pool.
template <auto Work>
asio::awaitable<Answer> on_pool(CommandCall& c) {
  co_return co_await run_blocking(c.app.runtime(), [] { return Work(); });
}

template <auto Work>
asio::awaitable<Answer> on_pool_value(CommandCall& c) {
  co_return value_answer(co_await run_blocking(c.app.runtime(), [] { return Work(); }));
}

asio::awaitable<Answer> run_state(CommandCall& c) {
  App& app = c.app;
  bool unattended = !c.attended;
  co_return co_await run_blocking(app.runtime(), [&app, unattended] { return state_answer(app, unattended); });
}

asio::awaitable<Answer> run_protection_status(CommandCall& c) {
  App& app = c.app;
  co_return co_await run_blocking(app.runtime(), [&app] { return protection_status_answer(app); });
}

asio::awaitable<Answer> run_set_protection(CommandCall& c) {
  auto enabled = arg_bool(c.args, c.name, "enabled");
  if (!enabled) co_return err(enabled.error());
  co_return null_answer(co_await apply_protection(c.app, *enabled));
}

asio::awaitable<Answer> run_connect(CommandCall& c) { co_return co_await connect_command(c.app); }

asio::awaitable<Answer> run_set_tool_monitored(CommandCall& c) {
  auto tool = arg_string(c.args, c.name, "name");
  if (!tool) co_return err(tool.error());
  auto monitored = arg_bool(c.args, c.name, "monitored");
  if (!monitored) co_return err(monitored.error());
  // The work captures pointers to this frame's locals, never strings by value: GCC 12
  // relocates a closure temporary of a co_await expression bitwise, so a captured
  // std::string is freed from a wrong address (the locals outlive the await).
  co_return null_answer(co_await run_blocking(
      c.app.runtime(), [tool = &*tool, m = *monitored] { return set_tool_monitored(*tool, m); }));
}

asio::awaitable<Answer> run_this_device(CommandCall& c) { co_return co_await this_device_command(c.app); }
asio::awaitable<Answer> run_device_identity(CommandCall& c) { co_return co_await device_identity_command(c.app); }
asio::awaitable<Answer> run_sign_out(CommandCall& c) { co_return co_await sign_out_command(c.app); }

asio::awaitable<Answer> run_set_update_settings(CommandCall& c) {
  auto mode = arg_string(c.args, c.name, "mode");
  if (!mode) co_return err(mode.error());
  if (*mode != "automatic" && *mode != "notify" && *mode != "off") {
    co_return err(fmt::format(
        "invalid args `mode` for command `{}`: unknown variant `{}`, expected one of `automatic`, `notify`, `off`",
        c.name, *mode));
  }
  auto channel = arg_string(c.args, c.name, "channel");
  if (!channel) co_return err(channel.error());
  co_return co_await run_blocking(c.app.runtime(),
                                  [m = &*mode, ch = &*channel] { return set_update_settings_answer(*m, *ch); });
}

asio::awaitable<Answer> run_check_now(CommandCall& c) { co_return co_await check_now_command(c.app); }
asio::awaitable<Answer> run_install_update(CommandCall& c) { co_return co_await install_update_command(c.app); }

asio::awaitable<Answer> run_remove_kestrelon(CommandCall& c) {
  App& app = c.app;
  co_return value_answer(co_await run_blocking(app.runtime(), [&app] { return refuse_removal(app); }));
}

const std::array<Command, 19> kCommands = {{
    {"state", run_state, true},
    {"protection_status", run_protection_status},
    {"set_protection", run_set_protection},
    {"connect", run_connect},
    {"disclosure_notice", on_pool<disclosure_notice_answer>},
    {"list_tools", on_pool<list_tools_answer>},
    {"set_tool_monitored", run_set_tool_monitored},
    {"this_device", run_this_device},
    {"device_identity", run_device_identity},
    {"sign_out", run_sign_out},
    {"get_update_settings", on_pool<get_update_settings_answer>},
    {"set_update_settings", run_set_update_settings},
    {"check_now", run_check_now},
    {"install_update", run_install_update},
    {"managed_settings", on_pool<managed_settings_answer>},
    {"removal_offer", on_pool<removal_offer>},
    {"remove_kestrelon", run_remove_kestrelon},
    {"copy_diagnostics", on_pool_value<diagnostics_text>},
    // On success the process ends and the page gets no answer.
    {"relaunch", nullptr, false, relaunch},
}};

const Command* find_command(std::string_view name) {
  for (const Command& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// The body of one command's task: the window's state when the command needs it, then
// the handler.
asio::awaitable<Answer> run_command(const Command& command, CommandCall call, std::string window) {
  if (command.needs_attended) call.attended = co_await main_window_attended(call.app, window);
  co_return co_await command.run(call);
}

}  // namespace

std::span<const Command> command_table() { return kCommands; }

bool invoke_handler(App& app, platform::Invocation& inv) {
  const Command* command = find_command(inv.name);
  if (!command) return false;

  if (command->on_loop) {
    Status s = command->on_loop(app);
    if (!s && inv.respond) inv.respond(err(s.error()));
    return true;
  }

  // Moved, not copied: the page decides how large the arguments are.
  CommandCall call{app, inv.name, inv.args.is_object() ? std::move(inv.args) : json::object()};
  auto respond = std::make_shared<Respond>(std::move(inv.respond));
  std::string window = inv.window;
  // A detached task: the event loop goes on at once. A task whose work throws still
  // answers the page with the failure text rather than leaving the call hanging.
  asio::co_spawn(
      app.runtime().task_executor(),
      [command, respond, call = std::move(call), window = std::move(window)]() mutable -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          Answer answer = co_await run_command(*command, std::move(call), std::move(window));
          (*respond)(std::move(answer));
          co_return;
        } catch (...) {
          failure = std::current_exception();
        }
        std::string text = detail::failure_text(detail::next_task_id(), failure);
        detail::report_contained_failure(text);
        (*respond)(err(std::move(text)));
      },
      asio::detached);
  return true;
}

}  // namespace kv::shell
