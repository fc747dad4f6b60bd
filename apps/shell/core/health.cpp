/*
 * Derives the protection health from the flag and the two listener checks, and names each health.
 */
#include "core/health.h"

namespace kv::shell {

const char* health_name(ProtectionHealth h) {
  switch (h) {
    case ProtectionHealth::Off: return "Off";
    case ProtectionHealth::Protected: return "Protected";
    case ProtectionHealth::Degraded: return "Degraded";
  }
  // Reached only for a value outside the three enumerators.
  return "Off";
}

ProtectionHealth health_from(bool enabled, bool proxy, bool pac) {
  if (!enabled) return ProtectionHealth::Off;
  return proxy && pac ? ProtectionHealth::Protected : ProtectionHealth::Degraded;
}

}  // namespace kv::shell
