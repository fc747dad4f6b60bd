#include "core/app.h"

#include "kv/log.h"

namespace kv::shell {

void App::set_health_display(std::shared_ptr<HealthDisplay> display) {
  std::lock_guard l(display_mu_);
  display_ = std::move(display);
}

std::shared_ptr<HealthDisplay> App::health_display() {
  std::lock_guard l(display_mu_);
  return display_;
}

void App::show_health(ProtectionHealth health) {
  if (std::shared_ptr<HealthDisplay> display = health_display()) display->show_health(health);
}

void App::notify(std::string_view title, std::string_view body) {
  Status s = shell_.notify(title, body);
  if (!s) {
    log::warn("quessel_shell_lib::tray", "could not show notification",
              {log::display("error", s.error()), log::str("title", title)});
  }
}

}  // namespace kv::shell
