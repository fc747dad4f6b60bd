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
#include "kv/utf8.h"

namespace kv::platform {
namespace {

constexpr std::string_view kTarget = "quessel_shell_lib::window";
// While lines keep being dropped, their count is logged this often.
constexpr guint kDropReportSeconds = 60;
// As much of a dropped line as the log takes.
constexpr std::size_t kLoggedLine = 160;
// A drained buffer larger than this gives its memory back.
constexpr std::size_t kKeptBuffer = std::size_t{1} << 20;

}  // namespace

LineLink::LineLink(int fd, std::function<Status(json)> on_message, std::function<void(LinkEnd)> on_closed,
                   LineLinkLimits limits)
    : fd_(fd), limits_(limits), on_message_(std::move(on_message)), on_closed_(std::move(on_closed)) {
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  ::fcntl(fd_, F_SETFD, FD_CLOEXEC);
  read_source_ = g_unix_fd_add(fd_, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, this);
}

LineLink::~LineLink() { close(); }

void LineLink::close() {
  if (read_source_) g_source_remove(read_source_);
  if (write_source_) g_source_remove(write_source_);
  read_source_ = write_source_ = 0;
  if (drop_report_) {
    report_drops();
    g_source_remove(drop_report_);
    drop_report_ = 0;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  std::string().swap(out_);
  std::string().swap(in_);
  out_sent_ = 0;
}

void LineLink::end(LinkEnd how) {
  close();
  if (auto fn = std::move(on_closed_)) fn(how);
}

void LineLink::send(const json& message) {
  if (fd_ < 0) return;
  out_ += to_page_text(message);
  out_ += '\n';
  if (out_.size() - out_sent_ > limits_.max_unsent) {
    log::error(kTarget, "the other end of the window link stopped reading; closing it",
               {log::num("unsent_bytes", out_.size() - out_sent_)});
    end(LinkEnd::PeerUnfit);
    return;
  }
  if (!write_source_) flush();
}

void LineLink::flush() {
  while (out_sent_ < out_.size()) {
    ssize_t n = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (n > 0) {
      out_sent_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // What was sent leaves the buffer once it is most of it, so a long wait for the
      // peer moves each byte a bounded number of times.
      if (out_sent_ > out_.size() / 2) {
        out_.erase(0, out_sent_);
        out_sent_ = 0;
      }
      if (!write_source_) write_source_ = g_unix_fd_add(fd_, G_IO_OUT, on_writable, this);
      return;
    }
    // The peer is gone; the reader sees the end and reports it.
    break;
  }
  if (out_.capacity() > kKeptBuffer) std::string().swap(out_);
  else out_.clear();
  out_sent_ = 0;
}

gboolean LineLink::on_writable(gint, GIOCondition, gpointer data) {
  auto* self = static_cast<LineLink*>(data);
  self->write_source_ = 0;
  self->flush();
  return G_SOURCE_REMOVE;
}

void LineLink::dropped(std::string_view line, std::string_view why) {
  if (drop_report_) {
    ++drops_unreported_;
    return;
  }
  log::warn(kTarget, "dropped a line of the window link",
            {log::display("why", why), log::str("line", utf8_lossy(line.substr(0, kLoggedLine)))});
  drop_report_ = g_timeout_add_seconds(kDropReportSeconds, on_drop_report, this);
}

void LineLink::report_drops() {
  if (drops_unreported_ == 0) return;
  log::warn(kTarget, "dropped " + std::to_string(drops_unreported_) + " lines of the window link");
  drops_unreported_ = 0;
}

gboolean LineLink::on_drop_report(gpointer data) {
  auto* self = static_cast<LineLink*>(data);
  // A quiet minute ends the count: the next dropped line is logged as it is.
  if (self->drops_unreported_ == 0) {
    self->drop_report_ = 0;
    return G_SOURCE_REMOVE;
  }
  self->report_drops();
  return G_SOURCE_CONTINUE;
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
    self->end(LinkEnd::PeerGone);
    return G_SOURCE_REMOVE;
  }
  self->in_.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0;
  for (std::size_t nl; (nl = self->in_.find('\n', std::max(start, self->in_scanned_))) != std::string::npos;
       start = nl + 1) {
    const std::string_view line = std::string_view(self->in_).substr(start, nl - start);
    Result<ordered_json> message = read_strict_json(line);
    if (!message || !message->is_object()) {
      self->dropped(line, message ? "not an object" : message.error());
      continue;
    }
    // The handler may close the link (and so free this buffer's owner's state).
    auto handler = self->on_message_;
    Status taken = handler(std::move(*message));
    if (self->fd_ < 0) return G_SOURCE_REMOVE;
    if (!taken) self->dropped(line, taken.error());
  }
  self->in_.erase(0, start);
  self->in_scanned_ = self->in_.size();
  if (self->in_.size() > self->limits_.max_line) {
    log::error(kTarget, "the window link sent a line too long to take; closing it");
    self->read_source_ = 0;
    self->end(LinkEnd::PeerUnfit);
    return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace kv::platform
