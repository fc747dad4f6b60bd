// Desktop notifications through the freedesktop notification service (libnotify).
#pragma once

#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::platform {

// Shows one notification: a short title and a one-line body.
Status desktop_notify(std::string_view app_name, std::string_view title, std::string_view body);

// The summary and body as sent: each on one line (line breaks become blanks, since a
// body can carry outside text such as a sidecar's error) with markup characters
// escaped, so that a server that reads markup shows the text as it is.
struct NotificationText {
  std::string summary;
  std::string body;
};
NotificationText notification_text(std::string_view title, std::string_view body);

}  // namespace kv::platform
