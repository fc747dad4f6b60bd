// The listener probe: is the proxy accepting connections, does the PAC server serve
// this user's script, and do both listening sockets belong to this user.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kv/intercept/intercept.h"
#include "kv/proc_net_tcp.h"

namespace kv::intercept {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Owns a non-blocking, close-on-exec IPv4 TCP socket and closes it once on destruction. fd_ is
// negative when socket() failed, and connect_loopback checks for that.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Clamps to 0 because poll treats a negative timeout as wait forever; a deadline already past must
// instead mean poll once and return.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Retries after EINTR with the time left recomputed, so the total wait stays within the deadline.
// A timeout or any other poll error gives false.
bool wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Runs a non-blocking connect to 127.0.0.1. When the connect is in progress, it waits for
// writability and then reads SO_ERROR; a refused connection shows up there as a nonzero value and
// gives false.
bool connect_loopback(const Socket& s, std::uint16_t port, milliseconds timeout) {
  if (s.fd() < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) return false;
  if (!wait_for(s.fd(), POLLOUT, Clock::now() + timeout)) return false;
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) return false;
  return so_error == 0;
}

// Whether a socket bound to this address accepts a connection to 127.0.0.1: the IPv4
// loopback or every IPv4 address, in either table's form, or "::" (dual-stack).
bool accepts_ipv4_loopback(const proc_net::Address& a) {
  static const proc_net::Address any{};
  return a == any || a == proc_net::ipv4_address(INADDR_LOOPBACK) || a == proc_net::ipv4_address(INADDR_ANY);
}

}  // namespace

// Keeps the sockets in listen state on this port whose address accepts 127.0.0.1. An unreadable
// owner becomes ~0u.
std::vector<LoopbackListener> loopback_listeners(std::string_view text, std::uint16_t port) {
  std::vector<LoopbackListener> out;
  for (const proc_net::TcpSocket& s : proc_net::parse_tcp_tables(text)) {
    if (s.state != proc_net::kStateListen || s.local_port != port || !accepts_ipv4_loopback(s.local)) continue;
    // An owner that does not read is nobody's.
    out.push_back({s.uid.value_or(~0u), s.inode});
  }
  return out;
}

// No listener gives false, and so does any listener with another owner, including an unreadable
// one. For example, listeners owned by 1000 and 0 checked against uid 1000 give false.
bool listener_owned_by(std::string_view text, std::uint16_t port, unsigned uid) {
  auto all = loopback_listeners(text, port);
  if (all.empty()) return false;
  for (const auto& l : all) {
    if (l.uid != uid) return false;
  }
  return true;
}

bool port_listener_owned_by(std::uint16_t port, unsigned uid) {
  return listener_owned_by(proc_net::read_tcp_tables(), port, uid);
}

// Checks every occurrence of the marker, not only the first. For id 1, a match followed by "2" is
// skipped. A match that ends exactly at the end of a truncated buffer is also skipped, since more
// digits may still be coming.
bool pac_answer_has_marker(std::string_view answer, std::uint32_t id, bool answer_complete) {
  const std::string marker = pac_marker(id);
  for (auto pos = answer.find(marker); pos != std::string_view::npos; pos = answer.find(marker, pos + 1)) {
    size_t next = pos + marker.size();
    if (next == answer.size()) {
      if (answer_complete) return true;
      continue;
    }
    char c = answer[next];
    if (c < '0' || c > '9') return true;
  }
  return false;
}

bool proxy_listening(const UserPorts& ports, unsigned owner_uid, milliseconds connect_limit) {
  Socket s;
  return connect_loopback(s, ports.proxy_port, connect_limit) && port_listener_owned_by(ports.proxy_port, owner_uid);
}

Listeners probe_listeners_at(const UserPorts& ports, unsigned owner_uid) {
  Listeners out;
  // The proxy gets a short 150 ms connect limit; callers that wait for the proxy use
  // proxy_listening with a longer one.
  out.proxy_listening = proxy_listening(ports, owner_uid, milliseconds(150));

  Socket s;
  // The PAC connect has its own 1 s limit, before the request deadline starts, so the whole probe
  // can take about two seconds plus the proxy's 150 ms.
  if (!connect_loopback(s, ports.pac_port, milliseconds(1000))) return out;
  // One deadline for the request and the whole answer: a server that trickles bytes
  // must not hold the caller (the main thread at set-up) longer than a second.
  const auto deadline = Clock::now() + milliseconds(1000);
  const std::string request =
      "GET " + pac_path(ports.id) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_for(s.fd(), POLLOUT, deadline)) return out;
    } else {
      return out;
    }
  }
  // Only the first 1024 bytes are read, so the marker must appear within them. The loop ends on a
  // full buffer, the deadline, end of stream or a hard error.
  char buf[1024];
  size_t got = 0;
  bool complete = false;
  while (got < sizeof buf) {
    if (!wait_for(s.fd(), POLLIN, deadline)) break;
    ssize_t n = ::recv(s.fd(), buf + got, sizeof buf - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n == 0) {
      // End of stream means the server finished its answer, so a marker at the very end of the
      // answer counts.
      complete = true;
      break;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      break;
    }
  }
  // The socket-owner check only runs when the marker matched.
  out.pac_serving = pac_answer_has_marker(std::string_view(buf, got), ports.id, complete) &&
                    port_listener_owned_by(ports.pac_port, owner_uid);
  return out;
}

Listeners probe_listeners() { return probe_listeners_at(user_ports(), ::getuid()); }

}  // namespace kv::intercept
