// The protection health and what the rooms below the desktop tell the user about it.
// Protection decides the health (the status monitor, a protection change, the set-up
// step); the tray implements HealthDisplay and the set-up step hands it to the App
// (App::set_health_display). Until then a health change shows nowhere, which is what
// an agent without a tray (quessel-invoke, tests) wants.
#pragma once

#include <cstdint>

namespace kv::shell {

enum class ProtectionHealth : std::uint8_t { Off = 0, Protected = 1, Degraded = 2 };

const char* health_name(ProtectionHealth health);

// Off unless `enabled`; Protected when both listeners answer; else Degraded.
ProtectionHealth health_from(bool enabled, bool proxy_listening, bool pac_serving);

class HealthDisplay {
 public:
  virtual ~HealthDisplay() = default;
  // Shows `health` (any thread). Display errors are the display's own business: the
  // health is shown again every few seconds.
  virtual void show_health(ProtectionHealth health) = 0;
};

}  // namespace kv::shell
