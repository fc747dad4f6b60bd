#include "app/dispatcher.h"

#include <fmt/format.h>

#include "core/args.h"
#include "core/blocking.h"
#include "app/disclosure_notice.h"
#include "app/managed_settings.h"
#include "core/relaunch.h"
#include "app/uninstall.h"
#include "core/logging.h"
#include "fleet/fleet.h"
#include "protection/protection.h"
#include "protection/state.h"
#include "protection/status.h"
#include "protection/tools.h"

namespace kv::shell {

const char* const kCommandNames[19] = {
    "state",           "protection_status", "set_protection",      "connect",
    "disclosure_notice", "list_tools",      "set_tool_monitored",  "this_device",
    "device_identity", "sign_out",          "get_update_settings", "set_update_settings",
    "check_now",       "install_update",    "managed_settings",    "removal_offer",
    "remove_kestrelon", "copy_diagnostics", "relaunch"};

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

// The body of one command's task; every path answers exactly once.
asio::awaitable<Answer> run_command(App& app, std::string name, json args, std::string window) {
  Runtime& rt = app.runtime();
  if (name == "state") {
    bool attended = co_await main_window_attended(app, window);
    co_return co_await run_blocking(rt, [&app, attended] { return state_answer(app, !attended); });
  }
  if (name == "protection_status") {
    co_return co_await run_blocking(rt, [&app] { return protection_status_answer(app); });
  }
  if (name == "set_protection") {
    auto enabled = arg_bool(args, name, "enabled");
    if (!enabled) co_return err(enabled.error());
    co_return null_answer(co_await apply_protection(app, *enabled));
  }
  if (name == "connect") co_return co_await connect_command(app);
  if (name == "disclosure_notice") {
    co_return co_await run_blocking(rt, [] { return disclosure_notice_answer(); });
  }
  if (name == "list_tools") co_return co_await run_blocking(rt, [] { return list_tools_answer(); });
  if (name == "set_tool_monitored") {
    auto tool = arg_string(args, name, "name");
    if (!tool) co_return err(tool.error());
    auto monitored = arg_bool(args, name, "monitored");
    if (!monitored) co_return err(monitored.error());
    // The work captures pointers to this frame's locals, never strings by value: GCC 12
    // relocates a closure temporary of a co_await expression bitwise, so a captured
    // std::string is freed from a wrong address (the locals outlive the await).
    co_return null_answer(co_await run_blocking(
        rt, [tool = &*tool, m = *monitored] { return set_tool_monitored(*tool, m); }));
  }
  if (name == "this_device") co_return co_await this_device_command(app);
  if (name == "device_identity") co_return co_await device_identity_command(app);
  if (name == "sign_out") co_return co_await sign_out_command(app);
  if (name == "get_update_settings") {
    co_return co_await run_blocking(rt, [] { return get_update_settings_answer(); });
  }
  if (name == "set_update_settings") {
    auto mode = arg_string(args, name, "mode");
    if (!mode) co_return err(mode.error());
    if (*mode != "automatic" && *mode != "notify" && *mode != "off") {
      co_return err(fmt::format(
          "invalid args `mode` for command `{}`: unknown variant `{}`, expected one of `automatic`, `notify`, `off`",
          name, *mode));
    }
    auto channel = arg_string(args, name, "channel");
    if (!channel) co_return err(channel.error());
    co_return co_await run_blocking(
        rt, [m = &*mode, c = &*channel] { return set_update_settings_answer(*m, *c); });
  }
  if (name == "check_now") co_return co_await check_now_command(app);
  if (name == "install_update") co_return co_await install_update_command(app);
  if (name == "managed_settings") co_return co_await run_blocking(rt, [] { return managed_settings_answer(); });
  if (name == "removal_offer") co_return co_await run_blocking(rt, [] { return removal_offer(); });
  if (name == "remove_kestrelon") {
    co_return value_answer(co_await run_blocking(rt, [&app] { return refuse_removal(app); }));
  }
  if (name == "copy_diagnostics") {
    co_return value_answer(co_await run_blocking(rt, [] { return diagnostics_text(); }));
  }
  co_return err(command_not_found(name));
}

}  // namespace

bool invoke_handler(App& app, platform::Invocation& inv) {
  bool known = false;
  for (const char* n : kCommandNames) known = known || inv.name == n;
  if (!known) return false;

  if (inv.name == "relaunch") {
    // On success the process ends and the page gets no answer.
    Status s = relaunch(app);
    if (!s && inv.respond) inv.respond(err(s.error()));
    return true;
  }

  // Moved, not copied: the page decides how large the arguments are.
  json args = inv.args.is_object() ? std::move(inv.args) : json::object();
  auto respond = std::make_shared<Respond>(std::move(inv.respond));
  std::string name = inv.name;
  std::string window = inv.window;
  // A detached task: the event loop goes on at once. A task whose work throws still
  // answers the page with the failure text rather than leaving the call hanging.
  asio::co_spawn(
      app.runtime().io(),
      [&app, respond, name, args = std::move(args), window = std::move(window)]() -> asio::awaitable<void> {
        std::exception_ptr failure;
        try {
          Answer answer = co_await run_command(app, name, args, window);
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
