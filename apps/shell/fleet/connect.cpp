// connect: joins this device to the organisation's fleet and stores the device key.
// Managed road: the organisation's enrolment token, no user action. Browser road: a
// one-shot loopback listener, the dashboard's link page in the user's browser, a wait
// on the blocking pool for the approval callback, then the enrolment. Both roads end
// with the key saved in config.json and one update check in the background.
#include <climits>
#include <cstdlib>
#include <unistd.h>

#include "core/blocking.h"
#include "fleet/fleet.h"
#include "fleet/update_check.h"
#include "kv/config/config_file.h"
#include "kv/config/file_lock.h"
#include "kv/config/managed_config.h"
#include "kv/config/paths.h"
#include "kv/config/settings.h"
#include "kv/config/text.h"
#include "kv/fleet/enrolment.h"
#include "kv/platform/browser.h"
#include "kv/utf8.h"

// GCC 12 sees asio's coroutine-frame allocator (its own operator new and delete, both
// on the thread's recycling cache) inlined into this frame and reports a mismatch that
// is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace kv::shell {
namespace {

// Holds the App's connect turn, when it got it, until the connect ends or is abandoned.
struct ConnectingGuard {
  std::shared_ptr<FleetState> state;
  bool owned = false;
  explicit ConnectingGuard(App& app) : state(fleet_state(app)), owned(state->begin_connect()) {}
  ~ConnectingGuard() {
    if (owned) state->end_connect();
  }
};

// What the wait on the blocking pool hands back; an error of the pool task itself
// stays apart from the wait's own error texts.
struct Waited {
  Result<fleet::ApprovalResult> approval;
};

json connect_result(const fleet::EnrolResult& r) {
  json out = json::object();
  out["account_email"] = r.account_email ? json(*r.account_email) : json(nullptr);
  out["organization_name"] = r.account_name ? json(*r.account_name) : json(nullptr);
  out["linked"] = r.identity_verified;
  out["attribution_label"] = r.label;
  return out;
}

Status store_device_key(const std::string& api_key, const std::string& engine_url) {
  auto lock = config::lock_file_for_update(config::config_json_path());
  config::Config c = config::load_config(config::config_json_path());
  c.api_key = api_key;
  if (!c.base_url) c.base_url = engine_url;
  return config::save_config(c, config::config_json_path());
}

// Steps of the browser road up to the approval: listener, link, browser, wait.
asio::awaitable<Result<fleet::ApprovalResult>> browser_approval(App& app, const std::string& dashboard_url,
                                                               const fleet::ApprovalWait& wait) {
  Result<fleet::CallbackListener> bound = fleet::CallbackListener::bind();
  if (!bound) co_return err("could not open a local callback port: " + bound.error());
  fleet::CallbackListener listener = std::move(*bound);
  Result<std::uint16_t> port = listener.port();
  if (!port) co_return err("could not read the callback port: " + port.error());
  const std::string state = fleet::make_state();
  if (!platform::is_web_link(dashboard_url)) {
    co_return err("could not open the browser: the dashboard address is not an http or https URL");
  }
  // The browser's command line is readable by every local account: it gets the start
  // link, which the listener turns into the approval link for this user alone.
  const std::string link = fleet::approval_link(dashboard_url, *port, state);
  const std::string start = fleet::start_link(*port);
  App* a = &app;
  const std::string* l = &start;
  Status opened = co_await run_blocking(app.runtime(), [a, l] { return a->shell().open_url(*l); });
  if (!opened) co_return err("could not open the browser: " + opened.error());

  fleet::CallbackListener* lp = &listener;
  const std::string* sp = &state;
  const std::string* linkp = &link;
  const fleet::ApprovalWait* wp = &wait;
  Result<Waited> waited = co_await run_blocking(app.runtime(), [lp, sp, linkp, wp] {
    Waited w{fleet::await_browser_approval(*lp, *sp, *linkp, *wp)};
    lp->close();
    return w;
  });
  listener.close();
  if (!waited) co_return err("enrollment task failed: " + waited.error());
  co_return std::move(waited->approval);
}

}  // namespace

std::shared_ptr<FleetState> fleet_state(App& app) { return app.room_state<FleetState>(); }

std::string device_hostname() {
  char name[HOST_NAME_MAX + 1] = {0};
  if (::gethostname(name, sizeof name - 1) != 0) return "Unknown device";
  std::string_view text(name);
  if (!valid_utf8(text)) return "Unknown device";
  std::string trimmed(config::trim_unicode(text));
  return trimmed.empty() ? "Unknown device" : trimmed;
}

std::optional<std::string> env_user_name() {
  const char* user = std::getenv("USER");
  if (!user) user = std::getenv("LOGNAME");
  if (!user || !valid_utf8(user)) return std::nullopt;
  std::string trimmed(config::trim_unicode(user));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

asio::awaitable<Result<json>> connect_with(App& app, ConnectOptions options) {
  ConnectingGuard guard(app);
  if (!guard.owned) co_return err("a connection attempt is already in progress");

  const config::EffectiveSettings settings = config::resolve_settings(config::read_managed_settings());
  const std::string device_name = device_hostname();

  fleet::EnrolRequest request;
  request.limit = fleet::kEnrolLimit;
  request.device_name = device_name;
  request.platform = "linux";
  const bool managed = config::managed_enrolment_credentials(settings).has_value();

  if (managed) {
    auto creds = *config::managed_enrolment_credentials(settings);
    request.base_url = creds.first;
    request.token = creds.second;
    request.end_user_id = env_user_name();
  } else {
    Result<fleet::ApprovalResult> approval = co_await browser_approval(app, settings.dashboard_url, options.wait);
    if (!approval) co_return err(approval.error());
    request.base_url = settings.engine_url;
    request.token = std::move(approval->token);
    request.end_user_id = std::move(approval->end_user);
  }

  const fleet::EnrolRequest* rp = &request;
  Result<std::variant<fleet::EnrolResult, fleet::EnrolError>> enrolled =
      co_await run_blocking(app.runtime(), [rp] { return fleet::enrol(*rp); });
  if (!enrolled) co_return err("enrollment task failed: " + enrolled.error());
  if (auto* e = std::get_if<fleet::EnrolError>(&*enrolled)) {
    co_return err(managed ? fleet::managed_enrolment_error_text(*e) : fleet::enrolment_error_text(*e));
  }
  const fleet::EnrolResult& result = std::get<fleet::EnrolResult>(*enrolled);

  const std::string* key = &result.api_key;
  const std::string* engine = &settings.engine_url;
  Status saved = co_await run_blocking(app.runtime(), [key, engine] { return store_device_key(*key, *engine); });
  if (!saved) co_return err("could not save config: " + saved.error());

  check_after_connect(app);
  co_return connect_result(result);
}

asio::awaitable<Result<json>> connect_command(App& app) { return connect_with(app, ConnectOptions{}); }

}  // namespace kv::shell
