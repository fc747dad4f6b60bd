// The work behind each command of the dispatcher, as the dispatcher calls it. Each
// function is defined in the module that owns the command (named beside it) and holds
// the command's behaviour; the dispatcher only takes arguments and answers.
#pragma once

#include <asio.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "core/app.h"
#include "kv/result.h"

namespace kv::shell {

using json = nlohmann::ordered_json;

// state.cpp: whether the caller is the window "main" and it is focused and visible.
asio::awaitable<bool> main_window_attended(App& app, const std::string& window);
// state.cpp: the status snapshot (blocking).
json state_answer(App& app, bool cached_only);

// status.cpp: the protection status (blocking).
json protection_status_answer(App& app);

// protection.cpp: the whole protection change, inside the command's own task.
asio::awaitable<Status> apply_protection(App& app, bool enabled);

// tools.cpp (blocking).
json list_tools_answer();
Status set_tool_monitored(const std::string& name, bool monitored);

// managed_settings.cpp and disclosure_notice.cpp (blocking).
json managed_settings_answer();
json disclosure_notice_answer();

// uninstall.cpp (blocking).
json removal_offer();
Result<std::string> refuse_removal(App& app);

// logging.cpp (blocking).
std::string diagnostics_text();

// Fleet and update commands (connect, this_device, device_identity, sign_out,
// get_update_settings, set_update_settings, check_now, install_update).
asio::awaitable<Result<json>> connect_command(App& app);
asio::awaitable<Result<json>> this_device_command(App& app);
asio::awaitable<Result<json>> device_identity_command(App& app);
asio::awaitable<Result<json>> sign_out_command(App& app);
Result<json> get_update_settings_answer();
Result<json> set_update_settings_answer(const std::string& mode, const std::string& channel);
asio::awaitable<Result<json>> check_now_command(App& app);
asio::awaitable<Result<json>> install_update_command(App& app);

// relaunch.cpp: restarts the agent with the same arguments (main thread). Returns
// only when the new process could not be started, with the text the page shows.
Status relaunch(App& app);

}  // namespace kv::shell
