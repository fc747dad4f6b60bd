// Placeholder until desktop notifications land.
#include "kv/platform/notify.h"

namespace kv::platform {

Status desktop_notify(std::string_view, std::string_view, std::string_view) {
  return err("desktop notifications are not built yet");
}

}  // namespace kv::platform
