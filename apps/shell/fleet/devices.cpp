// device_identity, this_device and sign_out: one fleet request each, made by a client
// built for that call on the blocking pool, its answer mapped for the page.
#include "core/blocking.h"
#include "fleet/fleet.h"
#include "kv/config/config_file.h"
#include "kv/config/file_lock.h"
#include "kv/config/managed_config.h"
#include "kv/config/paths.h"
#include "kv/config/settings.h"
#include "kv/log.h"

namespace kv::shell {

using fleet::FleetClient;
using fleet::FleetError;

Result<Connection> load_connection() {
  config::EffectiveSettings settings = config::resolve_settings(config::read_managed_settings());
  if (!settings.api_key) return err("this device is not connected");
  return Connection{settings.engine_url, *settings.api_key};
}

Status clear_local_credential() {
  auto lock = config::lock_file_for_update(config::config_json_path());
  config::Config c = config::load_config(config::config_json_path());
  c.api_key.reset();
  return config::save_config(c, config::config_json_path());
}

Result<json> finish_sign_out(const std::optional<FleetError>& revoke) {
  if (revoke && revoke->kind != FleetError::Kind::AlreadyRevoked) {
    return err(fleet::fleet_error_text(*revoke, true) + " — this device is still enrolled and its credential still works");
  }
  if (revoke) log::info("quessel_fleet", "device already revoked server-side; completing the local half");
  Status cleared = clear_local_credential();
  if (!cleared) {
    return err("the credential was revoked server-side but could not be removed locally: " + cleared.error());
  }
  return json(nullptr);
}

asio::awaitable<Result<json>> device_identity_command(App& app) {
  Result<Connection> conn = load_connection();
  if (!conn) co_return err(conn.error());
  const Connection* c = &*conn;
  Result<std::variant<fleet::Identity, FleetError>> got =
      co_await run_blocking(app.runtime(), [c] { return FleetClient(c->engine_url, c->api_key).identity(); });
  if (!got) co_return err(got.error());
  if (auto* e = std::get_if<FleetError>(&*got)) co_return err(fleet::fleet_error_text(*e));
  co_return fleet::identity_json(std::get<fleet::Identity>(*got));
}

asio::awaitable<Result<json>> this_device_command(App& app) {
  Result<Connection> conn = load_connection();
  if (!conn) co_return err(conn.error());
  const Connection* c = &*conn;
  Result<std::variant<fleet::DeviceList, FleetError>> got =
      co_await run_blocking(app.runtime(), [c] { return FleetClient(c->engine_url, c->api_key).devices(); });
  if (!got) co_return err(got.error());
  fleet::DeviceList list;
  if (auto* e = std::get_if<FleetError>(&*got)) {
    // An answer that cannot be read counts as an empty list: the screen then offers
    // to try again rather than showing an error.
    if (e->kind != FleetError::Kind::Unreadable) co_return err(fleet::fleet_error_text(*e));
  } else {
    list = std::move(std::get<fleet::DeviceList>(*got));
  }
  std::optional<fleet::DeviceView> view = fleet::pick_own_device(list.devices);
  if (!view) co_return json(nullptr);
  co_return fleet::device_view_json(*view);
}

asio::awaitable<Result<json>> sign_out_command(App& app) {
  Result<Connection> conn = load_connection();
  if (!conn) co_return err(conn.error());
  const Connection* c = &*conn;
  Result<std::optional<FleetError>> revoked =
      co_await run_blocking(app.runtime(), [c] { return FleetClient(c->engine_url, c->api_key).revoke_self(); });
  if (!revoked) co_return err(revoked.error());
  co_return finish_sign_out(*revoked);
}

}  // namespace kv::shell
