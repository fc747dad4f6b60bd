// Desktop notifications through the freedesktop notification service (libnotify).
#pragma once

#include <string>
#include <string_view>

#include "kv/result.h"

namespace kv::platform {

// Shows one notification: a short title and a one-line body.
Status desktop_notify(std::string_view app_name, std::string_view title, std::string_view body);

// The summary and body as sent, each on one line (line breaks become blanks, since a
// body can carry outside text such as a sidecar's error). The summary is plain text to
// every server. The body has &, < and > escaped only for a server that reads markup in
// bodies (`body_markup`, its "body-markup" capability), so that it shows the text as
// it is; other servers get it unchanged. No length cap: servers shorten long text.
struct NotificationText {
  std::string summary;
  std::string body;
};
NotificationText notification_text(std::string_view title, std::string_view body, bool body_markup);

}  // namespace kv::platform
