#include "app/setup.h"

#include "desktop/tray.h"
#include "desktop/window_state.h"
#include "fleet/update_task.h"
#include "kv/config/settings.h"
#include "kv/events/event_store.h"
#include "kv/log.h"
#include "protection/protection.h"
#include "protection/status.h"
#include "protection/supervisor.h"

namespace kv::shell {

Status setup_app(App& app) {
  events::log_sqlite_version();
  // Protection first: the re-arm decision, then the supervisor task.
  schedule_rearm(app);
  start_protection_supervisor(app);
  start_update_loop(app);
  platform::Window* main = app.main_window();
  if (!main) {
    log::error("quessel_shell_lib",
               "main window missing from the application configuration; the user interface will not be reachable",
               {log::str("label", "main")});
  } else {
    restore_window_state(app, *main);
  }

  // The tray is the only step that can fail the start.
  if (auto tray = build_tray(app); !tray) return err(tray.error());
  // The first health, before the loop handles anything else: the probe, then the flag.
  LiveHealth live = live_health(app);
  app.show_health(health_from(live.enabled, live.proxy_listening, live.pac_serving));

  start_status_monitor(app);
  // Without a device key the agent brings up its window; with one it starts in the tray.
  if (!config::resolve_settings(config::read_managed_settings()).api_key) show_main_window(app);
  return Status::success();
}

void clean_up_before_ending(App& app, std::chrono::milliseconds limit) {
  // After Quit the loop has ended already; after a signal it ends here, as Quit ends it.
  app.shell().quit(0);
  remove_tray_icon(app);
  remove_update_downloads_in_progress();
  settle_protection_changes(app, limit);
}

}  // namespace kv::shell
