// Desktop notifications through the freedesktop notification service (libnotify).
#pragma once

#include <string_view>

#include "kv/result.h"

namespace kv::platform {

// Shows one notification: a short title and a one-line body.
Status desktop_notify(std::string_view app_name, std::string_view title, std::string_view body);

}  // namespace kv::platform
