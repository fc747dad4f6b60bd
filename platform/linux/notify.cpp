// Desktop notifications through the freedesktop notification service (libnotify).
#include "kv/platform/notify.h"

#include <glib.h>
#include <libnotify/notify.h>
#include <mutex>
#include <string>

namespace kv::platform {
namespace {

std::mutex g_mu;  // libnotify keeps process-wide state; one caller at a time

// Bodies can carry outside text (a sidecar's error): line breaks become blanks so a
// notification stays one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n' || c == '\t' || c == '\v' || c == '\f') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ' ';
    } else if (text.substr(i, 3) == "\u2028" || text.substr(i, 3) == "\u2029") {
      out += ' ';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// A server that reads markup in bodies would otherwise take "<b>" or "&" in outside
// text as markup. Only &, < and > mean anything to it.
std::string escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Asked on every notification: the server may have been replaced since the last one.
bool server_reads_body_markup() {
  GList* caps = notify_get_server_caps();
  bool markup = false;
  for (GList* c = caps; c; c = c->next) {
    if (c->data && std::string_view(static_cast<const char*>(c->data)) == "body-markup") markup = true;
  }
  g_list_free_full(caps, g_free);
  return markup;
}

}  // namespace

NotificationText notification_text(std::string_view title, std::string_view body, bool body_markup) {
  std::string b = one_line(body);
  return {one_line(title), body_markup ? escaped(b) : b};
}

Status desktop_notify(std::string_view app_name, std::string_view title, std::string_view body) {
  std::lock_guard l(g_mu);
  if (!notify_is_initted() && !notify_init(std::string(app_name).c_str())) {
    return err("could not initialise desktop notifications");
  }
  NotificationText text = notification_text(title, body, server_reads_body_markup());
  NotifyNotification* n = notify_notification_new(text.summary.c_str(), text.body.c_str(), nullptr);
  GError* error = nullptr;
  gboolean shown = notify_notification_show(n, &error);
  g_object_unref(n);
  if (!shown) {
    std::string message = error && error->message ? error->message : "the notification service did not answer";
    if (error) g_error_free(error);
    return err(message);
  }
  return Status::success();
}

}  // namespace kv::platform
