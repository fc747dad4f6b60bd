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
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app.h"
#include "core/async_lock.h"
#include "kv/fleet/approval.h"
#include "kv/fleet/fleet_client.h"
#include "kv/result.h"
#include "core/json.h"

namespace kv::shell {

// What the fleet room keeps for one App, made with it (reach it through fleet_state).
class FleetState {
 public:
  // One connect at a time: two would enrol twice and race to store the key, and every
  // wait holds a pool thread for minutes. True when this call took the turn.
  bool begin_connect() { return !connecting_.exchange(true); }
  void end_connect() { connecting_.store(false); }

  // Held by every update check and by install_update for their whole run, so two of
  // them never download or install at once (update_check.h: hold_update_lock).
  AsyncLock& update_lock() { return update_lock_; }

  // The release this App has installed (none before it installed one): it is not
  // fetched again, and install_update restarts into it at once.
  std::optional<std::string> installed_release() {
    std::lock_guard l(mu_);
    return installed_;
  }
  void note_installed_release(std::string version) {
    std::lock_guard l(mu_);
    installed_ = std::move(version);
  }

 private:
  std::atomic<bool> connecting_{false};
  AsyncLock update_lock_;
  std::mutex mu_;
  std::optional<std::string> installed_;
};

// This App's fleet state. Any thread.
std::shared_ptr<FleetState> fleet_state(App& app);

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
