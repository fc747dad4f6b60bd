// Small blocking-socket helpers of the stand-in sidecar.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "kv/result.h"

namespace kv::quessel {

// A listening TCP socket on 127.0.0.1:`port` (SO_REUSEADDR, close-on-exec).
Result<int> listen_loopback(std::uint16_t port);

// Connects to host:port (any address family), waiting at most `timeout`.
Result<int> connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout);

// Accepts forever; each connection is served by `serve` on a thread of its own, which
// closes the socket afterwards.
[[noreturn]] void accept_loop(int listen_fd, std::function<void(int)> serve);

// Sends everything; false on error.
bool send_all(int fd, std::string_view bytes);

// Reads until "\r\n\r\n" (the head, returned with what followed it in `rest`), at most
// `limit` bytes.
Result<std::string> read_head(int fd, std::string& rest, std::size_t limit);

}  // namespace kv::quessel
