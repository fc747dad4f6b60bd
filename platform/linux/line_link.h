// The private link between the agent and its window program: one stream socket (a
// socketpair end; the window program's is its descriptor 3) carrying one JSON object per
// line each way, read and written on the GLib main loop of its side. Writes never block
// the loop: what the socket does not take at once waits in a buffer, up to a bound.
//
// Neither side trusts the other's lines: a line that is not a JSON object, or that its
// handler refuses, is dropped. The log takes the first dropped line, with what was wrong
// with it (the strict reader's or the handler's words), and then only a count,
// once a minute while lines keep being dropped (and when the link closes), so a peer
// sending garbage cannot flood the log.
#pragma once

#include <glib.h>

#include <cstddef>
#include <functional>
#include <string>

#include "kv/platform/shell.h"

namespace kv::platform {

struct LineLinkLimits {
  // A longer line closes the link (the peer is not speaking the link).
  std::size_t max_line = std::size_t{64} << 20;
  // Written lines the peer has not taken yet; past this the peer has stopped reading
  // and the link is closed.
  std::size_t max_unsent = std::size_t{256} << 20;
};

enum class LinkEnd {
  PeerGone,     // end of stream or an error
  PeerUnfit,    // the peer stopped reading, or sent a line too long to take
};

class LineLink {
 public:
  // Takes `fd`. `on_message` gets each whole line that is a JSON object; an error it
  // returns drops the line (the text says why, for the log). `on_closed` runs once, when
  // the peer has gone or the link gave up on it. Both on the loop.
  LineLink(int fd, std::function<Status(json)> on_message, std::function<void(LinkEnd)> on_closed,
           LineLinkLimits limits = {});
  ~LineLink();
  LineLink(const LineLink&) = delete;
  LineLink& operator=(const LineLink&) = delete;

  // Loop thread. Dropped once the link is closed.
  void send(const json& message);
  bool open() const { return fd_ >= 0; }
  // Closes the socket: the peer sees the end of the stream. `on_closed` does not run.
  void close();

 private:
  static gboolean on_readable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_writable(gint fd, GIOCondition condition, gpointer data);
  static gboolean on_drop_report(gpointer data);
  void flush();
  void end(LinkEnd how);
  void dropped(std::string_view line, std::string_view why);
  void report_drops();

  int fd_ = -1;
  LineLinkLimits limits_;
  guint read_source_ = 0;
  guint write_source_ = 0;
  guint drop_report_ = 0;
  std::size_t drops_unreported_ = 0;
  std::string in_;
  // The front of in_ already looked through for a line end: a long line that comes in
  // many reads is searched once, not once a read.
  std::size_t in_scanned_ = 0;
  std::string out_;
  std::size_t out_sent_ = 0;  // the front of out_ the socket has taken
  std::function<Status(json)> on_message_;
  std::function<void(LinkEnd)> on_closed_;
};

}  // namespace kv::platform
