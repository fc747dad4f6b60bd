#include "line_link.h"

#include <glib-unix.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kv/log.h"
#include "kv/platform/bridge_message.h"
#include "kv/strict_json.h"

namespace kv::platform {
namespace {

constexpr std::string_view kTarget = "quessel_shell_lib::window";
// A command's answer (an activity page, the diagnostics) is the largest line; nothing
// the two sides send comes near this.
constexpr std::size_t kMaxLine = 64u << 20;

}  // namespace

LineLink::LineLink(int fd, std::function<void(json)> on_message, std::function<void()> on_closed)
    : fd_(fd), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  read_source_ = g_unix_fd_add(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

LineLink::~LineLink() { close(); }

void LineLink::close() {
  if (read_source_) g_source_remove(read_source_);
  if (write_source_) g_source_remove(write_source_);
  read_source_ = write_source_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  out_.clear();
}

void LineLink::closed_by_peer() {
  close();
  if (auto fn = std::move(on_closed_)) fn();
}

void LineLink::send(const json& message) {
  if (fd_ < 0) return;
  out_ += to_page_text(message);
  out_ += '\n';
  flush();
}

void LineLink::flush() {
  while (!out_.empty()) {
    ssize_t n = ::send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      out_.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!write_source_) write_source_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
      return;
    }
    // The peer is gone; the reader sees the end and reports it.
    out_.clear();
    return;
  }
}

gboolean LineLink::on_writable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<LineLink*>(data);
  self->write_source_ = 0;
  self->flush();
  return G_SOURCE_REMOVE;
}

gboolean LineLink::on_readable(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<LineLink*>(data);
  char buf[65536];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;
  if (n <= 0) {
    self->read_source_ = 0;  // removed by returning G_SOURCE_REMOVE
    self->closed_by_peer();
    return G_SOURCE_REMOVE;
  }
  self->in_.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t nl; (nl = self->in_.find('\n', std::max(start, self->in_scanned_))) != std::string::npos;
       start = nl + 1) {
    std::optional<ordered_json> message = parse_strict_json(std::string_view(self->in_).substr(start, nl - start));
    if (!message || !message->is_object()) {
      log::warn(kTarget, "dropped a line of the window link that is not a JSON object");
      continue;
    }
    // The handler may close the link (and so free this buffer's owner's state).
    auto handler = self->on_message_;
    handler(std::move(*message));
    if (self->fd_ < 0) return G_SOURCE_REMOVE;
  }
  self->in_.erase(0, start);
  self->in_scanned_ = self->in_.size();
  if (self->in_.size() > kMaxLine) {
    log::error(kTarget, "the window link sent a line too long to take; closing it");
    self->read_source_ = 0;
    self->closed_by_peer();
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace kv::platform
