// The fleet commands of the This device screen and the Welcome screen: device_identity,
// this_device, sign_out (devices.cpp) and connect (connect.cpp), with the small pieces
// their tests reach directly, and the update commands (update_commands.cpp). The
// dispatcher (app/) calls the commands declared at the end; the HTTP work runs on the
// blocking pool.
//
// connect takes the managed road (the organisation's enrolment token) or the browser
// approval, one connect at a time, then runs check_after_connect.
#pragma once

#include <asio.hpp>
#include <optional>
#include <string>

#include "core/app.h"
#include "kv/fleet/approval.h"
#include "kv/fleet/fleet_client.h"
#include "kv/result.h"
#include "core/json.h"

namespace kv::shell {

struct Connection {
  std::string engine_url;
  std::string api_key;
};

// The effective Engine URL and device key, resolved afresh; "this device is not
// connected" without a key.
Result<Connection> load_connection();

// Removes api_key from config.json, keeping everything else; the file error, if any.
Status clear_local_credential();

// What sign_out answers for the revoke's outcome: null, or the user's text.
Result<nlohmann::ordered_json> finish_sign_out(const std::optional<fleet::FleetError>& revoke);

// This machine's name as `hostname` prints it (gethostname), trimmed; "Unknown device"
// when it is empty or not UTF-8.
std::string device_hostname();

// USER, else LOGNAME when USER is unset; trimmed; none when blank or not UTF-8.
std::optional<std::string> env_user_name();

struct ConnectOptions {
  fleet::ApprovalWait wait;
};

asio::awaitable<Result<nlohmann::ordered_json>> connect_with(App& app, ConnectOptions options);

// The fleet and update commands (connect, this_device, device_identity, sign_out,
// get_update_settings, set_update_settings, check_now, install_update).
asio::awaitable<Result<json>> connect_command(App& app);
asio::awaitable<Result<json>> this_device_command(App& app);
asio::awaitable<Result<json>> device_identity_command(App& app);
asio::awaitable<Result<json>> sign_out_command(App& app);
Result<json> get_update_settings_answer();
Result<json> set_update_settings_answer(const std::string& mode, const std::string& channel);
asio::awaitable<Result<json>> check_now_command(App& app);
asio::awaitable<Result<json>> install_update_command(App& app);

}  // namespace kv::shell
