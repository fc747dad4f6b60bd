// The private link between the agent and its window program: one stream socket (a
// socketpair end; the window program's is its descriptor 3) carrying one JSON object per
// line each way, read and written on the GLib main loop of its side. Writes never block
// the loop: what the socket does not take at once waits in a buffer.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

#include "kv/platform/shell.h"

namespace kv::platform {

class LineLink {
 public:
  // Takes `fd`. `on_message` gets each whole line that is a JSON object; `on_closed`
  // runs once, when the peer has gone (end of stream or an error). Both on the loop.
  LineLink(int fd, std::function<void(json)> on_message, std::function<void()> on_closed);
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
  void flush();
  void closed_by_peer();

  int fd_ = -1;
  guint read_source_ = 0;
  guint write_source_ = 0;
  std::string in_;
  // The front of in_ already looked through for a line end: a long line that comes in
  // many reads is searched once, not once a read.
  std::size_t in_scanned_ = 0;
  std::string out_;
  std::function<void(json)> on_message_;
  std::function<void()> on_closed_;
};

}  // namespace kv::platform
