/*
 * Blocking socket helpers shared by the PAC server and the proxy. listen_loopback opens the
 * listening socket and accept_loop hands each accepted connection to a detached thread. read_head
 * and send_all do the request I/O, and connect_to opens the upstream side. Errors come back as
 * Result values with a short message, except in accept_loop, which exits the process on an
 * unexpected accept error.
 */
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace kv::quessel {

Result<int> listen_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    // Callers compare against the literal "in use" to report another program holding the port, so
    // this text must stay as it is.
    return err(e == EADDRINUSE ? "in use" : std::strerror(e));
  }
  return fd;
}

Result<int> connect_to(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) return err(::gai_strerror(rc));
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // The socket is non-blocking so connect returns EINPROGRESS and poll can cap the wait at
    // timeout; each resolved address is tried in turn and the last error is kept for the message.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int so = 0;
        socklen_t len = sizeof so;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len);
        rc = so == 0 ? 0 : -1;
        // A poll result of 1 means the connect finished; SO_ERROR tells whether it succeeded, and
        // its code becomes errno for the error text.
        errno = so ? so : ETIMEDOUT;
      } else {
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      ::freeaddrinfo(res);
      // Back to blocking for the relay.
      int fl = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
    last = std::strerror(errno);
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return err(last);
}

void accept_loop(int listen_fd, std::function<void(int)> serve) {
  while (true) {
    int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        // Interrupted or aborted accepts are retried at once; when out of descriptors the loop
        // sleeps 100 ms instead of spinning until a connection thread closes one.
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      std::fprintf(stderr, "quessel: accept failed: %s\n", std::strerror(errno));
      ::_exit(1);
    }
    std::thread([serve, c] {
      serve(c);
      ::close(c);
    }).detach();
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> read_head(int fd, std::string& rest, std::size_t limit) {
  std::string buf;
  char chunk[4096];
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      // For "GET / HTTP/1.1\r\n\r\nbody" rest gets "body" and the head keeps its closing blank
      // line; the limit is tested only before each recv, so the buffer can grow by up to one
      // 4096-byte chunk past it.
      rest = buf.substr(end + 4);
      buf.resize(end + 4);
      return buf;
    }
    if (buf.size() > limit) return err("request head too large");
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return err("connection closed before the request head ended");
    buf.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace kv::quessel
