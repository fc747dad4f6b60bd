/*
 * Runs a loopback HTTP listener that waits for a browser to bring back an approval callback.
 * await_browser_approval polls the listening socket and up to kMaxCallbackConnections accepted
 * connections from a single thread. Each connection is read until its first request line, which
 * read_callback_request and judge turn into one of three replies: a redirect to the approval link,
 * a status page, or a page that ends the wait and may carry the approval token. Every answered
 * connection is half-closed and drained for wait.drain_limit before it is closed. make_state
 * creates the random state placed in approval_link, and state_matches compares the returned state
 * with sodium_memcmp.
 */
#include "kv/fleet/approval.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "kv/log.h"
#include "kv/proc_net_tcp.h"
#include "kv/utf8.h"

namespace kv::fleet {
namespace {

using Clock = std::chrono::steady_clock;
using proc_net::Address;

constexpr std::string_view kMalformed = "Malformed request.";
constexpr std::string_view kWaiting = "Waiting for approval…";
constexpr std::string_view kMismatch = "This link did not match the pending request.";
constexpr std::string_view kConnected = "Connected. You can close this tab and return to Kestrelon.";

std::string sys_error(int e) { return std::strerror(e); }

// Returns the value of one hex digit in either case, so 'b' and 'B' both give 11, or -1 so callers
// can reject a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Same six characters as isspace in the C locale, but independent of the locale and of whether
// char is signed.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The second white-space separated piece of the request line.
std::optional<std::string_view> request_target(std::string_view line) {
  // Counts runs of non-space characters, so "GET /callback?x HTTP/1.1" yields "/callback?x"; a
  // line with fewer than two runs yields none.
  int piece = 0;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (++piece == 2) return line.substr(start, i - start);
  }
  return std::nullopt;
}

// Sets only page and ends; ends marks whether answering this reply finishes the wait, and every
// other field keeps its default.
CallbackReply page(std::string_view message, bool ends = false) {
  CallbackReply r;
  r.page = message;
  r.ends = ends;
  return r;
}

// The order of the checks decides the reply. Invalid UTF-8 or no target gives the malformed page,
// and the exact start target gives a redirect. A query without token gives the waiting page, so a
// request such as /favicon.ico does not end the wait. Only then is the state checked.
CallbackReply judge(std::string_view line, std::string_view expected_state) {
  if (!valid_utf8(line)) return page(kMalformed);
  auto target = request_target(line);
  if (!target) return page(kMalformed);
  if (*target == kStartTarget) {
    CallbackReply r;
    r.kind = CallbackReply::Kind::Redirect;
    return r;
  }
  // Only the first '?' splits the target and the path before it is not compared, so any path that
  // carries token and state is treated as the callback.
  std::size_t q = target->find('?');
  if (q == std::string_view::npos) return page(kWaiting);
  std::string_view query = target->substr(q + 1);
  auto token = query_param(query, "token");
  if (!token) return page(kWaiting);
  auto state = query_param(query, "state");
  // Whoever completes the callback picks the approval token and with it the
  // organisation this device joins: a foreign or missing state is answered but does
  // not end the wait, or any local program or web page could abort a connect.
  if (!state || !state_matches(*state, expected_state)) return page(kMismatch);
  // With a matching state, an empty token still ends the wait but attaches no approval;
  // await_browser_approval then records kMismatchText as the outcome.
  if (token->empty()) return page(kMismatch, true);
  CallbackReply r = page(kConnected, true);
  r.approval = ApprovalResult{*token, query_param(query, "end_user")};
  return r;
}

// One accepted socket. buffer collects request bytes until the line is judged and is cleared once
// draining starts. limit holds the read deadline first and is reset to the drain end by
// send_and_drain.
struct Connection {
  int fd = -1;
  std::string buffer;
  Clock::time_point limit;  // read limit, or the end of the drain
  bool draining = false;
};

// Taking the descriptor by reference sets it to -1, which the erase_if passes use to drop the
// connection; calling it twice does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes the response, half-closes and starts the drain. Write errors are ignored.
void send_and_drain(Connection& c, const std::string& bytes, const ApprovalWait& wait) {
  std::size_t sent = 0;
  // A page is a few hundred bytes and the socket buffer is empty: one send normally
  // takes it all; a short wait covers the rest.
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  // The one-second cap keeps a client that stops reading from holding up the loop, which serves
  // every connection from the same thread.
  while (sent < bytes.size() && Clock::now() < give_up) {
    ssize_t n = ::send(c.fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{c.fd, POLLOUT, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    // Zero or a hard error stops the writing, but the half-close and the drain still follow.
    break;
  }
  ::shutdown(c.fd, SHUT_WR);
  c.draining = true;
  c.buffer.clear();
  c.limit = Clock::now() + wait.drain_limit;
}

void answer(Connection& c, std::string_view page, const ApprovalWait& wait) {
  send_and_drain(c, html_response(page), wait);
}

// sin_addr is stored in network byte order and is converted to host order before the address is
// built.
Address address_of(const sockaddr_in& a) { return proc_net::ipv4_address(ntohl(a.sin_addr.s_addr)); }

// The account whose socket is at the other end of `fd`; none when it cannot be told.
std::optional<unsigned> peer_owner(int fd) {
  // A loopback connection can only be found in the TCP tables by both endpoints; a peer or local
  // address that is not IPv4 gives none.
  sockaddr_in peer{}, local{};
  socklen_t pl = sizeof peer, ll = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || peer.sin_family != AF_INET ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) {
    return std::nullopt;
  }
  // The tables are read again for every accepted connection, so the lookup includes a connection
  // that was made just now.
  return proc_net::connection_peer_owner(proc_net::read_tcp_tables(), address_of(peer), ntohs(peer.sin_port),
                                         address_of(local), ntohs(local.sin_port));
}

// Reads what is there; false once the peer closed or the socket failed.
bool read_some(Connection& c, bool keep) {
  // Empties what the non-blocking socket has ready. With keep false the bytes are thrown away, as
  // during a drain. Once the buffer passes kMaxRequestLine, reading stops and the rest is left in
  // the socket, so read_callback_request can reject the overlong line.
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      if (keep) c.buffer.append(buf, static_cast<std::size_t>(n));
      if (keep && c.buffer.size() > kMaxRequestLine) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    // Would-block means everything pending was read and the socket is still open, so true; any
    // other errno counts as a failure.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// accept(2): errors already pending on the new connection, and interruptions, are
// retried; anything else ends the wait.
bool accept_error_is_transient(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// Adds one millisecond so poll does not wake just before the limit and spin: 2.4 ms left truncates
// to 2 and becomes 3. The 60 s cap keeps the value inside poll's int timeout, and the loop
// recomputes after each wake.
int millis_until(Clock::time_point t) {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  if (d < 0) return 0;
  return static_cast<int>(std::min<long long>(d + 1, 60'000));
}

}  // namespace

// Closes the socket this object holds, then takes other's descriptor and sets other to -1 so its
// destructor does nothing.
CallbackListener& CallbackListener::operator=(CallbackListener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

CallbackListener::~CallbackListener() { close(); }

void CallbackListener::close() { close_fd(fd_); }

// Port 0 lets the kernel pick a free loopback port, which port() reads back later; SOCK_CLOEXEC
// keeps the socket out of child processes.
Result<CallbackListener> CallbackListener::bind() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err(sys_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    // errno is saved first because close may overwrite it.
    int e = errno;
    ::close(fd);
    return err(sys_error(e));
  }
  return CallbackListener(fd);
}

Result<std::uint16_t> CallbackListener::port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // A moved-from or closed listener reports EBADF text without making a system call.
  if (fd_ < 0) return err(sys_error(EBADF));
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return err(sys_error(errno));
  return static_cast<std::uint16_t>(ntohs(a.sin_port));
}

Result<ApprovalResult> await_browser_approval(CallbackListener& listener, const std::string& expected_state,
                                              const std::string& approval_link, const ApprovalWait& wait) {
  const Clock::time_point deadline = Clock::now() + wait.deadline;
  // A non-blocking listener keeps accept4 from stalling when a connection that poll reported is
  // gone before it is accepted.
  int flags = ::fcntl(listener.fd(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return err("callback listener error: " + sys_error(errno));
  }
  std::vector<Connection> conns;
  // Set only by the first reply that ends the wait. After that no new connections are accepted,
  // and the loop only runs out the drains that are still open.
  std::optional<Result<ApprovalResult>> outcome;
  // Only the first refused connection is logged, so repeated attempts do not flood the log.
  bool refusal_logged = false;
  auto close_all = [&] {
    for (Connection& c : conns) close_fd(c.fd);
    conns.clear();
  };

  while (true) {
    const auto now = Clock::now();
    // An outcome that is already set still wins at the deadline, so a drain cut short does not
    // lose an approval.
    if (now >= deadline) {
      close_all();
      if (outcome) return std::move(*outcome);
      return err(std::string(kTimeoutText));
    }
    // Limits passed: a connection still without its request line gets the malformed
    // page; a drain that is over ends with the close.
    for (Connection& c : conns) {
      if (now < c.limit) continue;
      if (c.draining) close_fd(c.fd);
      else answer(c, kMalformed, wait);
    }
    std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
    if (outcome && conns.empty()) return std::move(*outcome);

    std::vector<pollfd> fds;
    // The listener is polled only while there is no outcome and the cap is not reached; otherwise
    // new connections wait in the backlog. When it is polled it sits at fds[0], which shifts every
    // connection index by one.
    const bool accepting = !outcome && conns.size() < kMaxCallbackConnections;
    if (accepting) fds.push_back({listener.fd(), POLLIN, 0});
    // The nearest of the deadline and every connection limit, so limits are enforced on time even
    // when no traffic arrives.
    Clock::time_point wake = deadline;
    for (const Connection& c : conns) {
      fds.push_back({c.fd, POLLIN, 0});
      wake = std::min(wake, c.limit);
    }
    int ready = ::poll(fds.data(), fds.size(), millis_until(wake));
    if (ready < 0) {
      if (errno == EINTR) continue;
      close_all();
      return err("callback connection failed: " + sys_error(errno));
    }
    // A timeout goes back to the top, where the deadline and limit checks run.
    if (ready == 0) continue;

    std::size_t first_conn = accepting ? 1 : 0;
    // Connections first, so a page is written before new ones are taken on.
    for (std::size_t i = first_conn; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      // fds was built in conns order after the optional listener entry, and conns is not resized
      // inside this loop, so the index maps directly.
      Connection& c = conns[i - first_conn];
      if (c.draining) {
        // A draining connection is closed as soon as the peer closes or the socket fails, instead
        // of waiting for drain_limit.
        if (!read_some(c, false)) close_fd(c.fd);
        continue;
      }
      bool open = read_some(c, true);
      // When the peer has closed, whatever arrived is judged as the whole request line.
      std::optional<CallbackReply> reply = read_callback_request(c.buffer, !open, expected_state);
      if (!reply) continue;  // the line is not complete yet
      if (reply->kind == CallbackReply::Kind::Redirect) {
        // A redirect answers this connection but does not end the wait.
        send_and_drain(c, redirect_response(approval_link), wait);
        continue;
      }
      answer(c, reply->page, wait);
      // Only the first reply that ends the wait sets the outcome; a later one in the same round
      // gets its page and changes nothing.
      if (reply->ends && !outcome) {
        if (reply->approval) outcome = Result<ApprovalResult>(std::move(*reply->approval));
        else outcome = Result<ApprovalResult>(err(std::string(kMismatchText)));
      }
    }
    if (outcome) {
      // Only the connection that carried the callback is finished properly; the rest
      // are dropped.
      for (Connection& c : conns)
        if (!c.draining) close_fd(c.fd);
      std::erase_if(conns, [](const Connection& c) { return c.fd < 0; });
      continue;
    }
    if (accepting && fds[0].revents) {
      // SOCK_NONBLOCK is needed because read_some loops until recv would block.
      int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        if (accept_error_is_transient(e)) continue;
        close_all();
        return err("callback connection failed: " + sys_error(e));
      }
      // The deadline may have passed during this round; a connection is not taken on after it.
      if (Clock::now() >= deadline) {
        ::close(fd);
        close_all();
        return err(std::string(kTimeoutText));
      }
      conns.push_back(Connection{fd, {}, Clock::now() + wait.read_limit, false});
      // Refused before anything is read, so another account never sees a redirect
      // carrying the state nor gets a say in the wait.
      if (std::optional<unsigned> owner = peer_owner(fd); owner != ::geteuid()) {
        if (!refusal_logged) {
          refusal_logged = true;
          log::warn("quessel_shell_lib::connect", "refused an approval callback connection from another account",
                    {owner ? log::num("uid", *owner) : log::display("uid", "unknown")});
        }
        // The refused connection stays in conns and drains like any other until drain_limit, so it
        // counts toward kMaxCallbackConnections until then.
        send_and_drain(conns.back(), html_response(kRefusedPage, "403 Forbidden"), wait);
      }
    }
  }
}

std::string make_state() {
  // The function-local static runs sodium_init on the first call only.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char bytes[32];
  // 32 random bytes become 64 lowercase hex characters; hex has room for exactly those and the
  // terminating NUL.
  randombytes_buf(bytes, sizeof bytes);
  char hex[sizeof bytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

// Lengths are compared first because sodium_memcmp compares a fixed number of bytes from both
// buffers.
bool state_matches(std::string_view got, std::string_view expected) {
  // The expected length is no secret: it is always 64.
  if (got.size() != expected.size()) return false;
  if (expected.empty()) return true;
  return sodium_memcmp(got.data(), expected.data(), expected.size()) == 0;
}

std::string approval_link(std::string_view dashboard_url, std::uint16_t port, std::string_view state) {
  std::string link(dashboard_url);
  link += "/devices/link?cb=http://127.0.0.1:";
  link += std::to_string(port);
  link += "/callback&state=";
  link += state;
  return link;
}

std::string start_link(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kStartTarget);
}

std::optional<CallbackReply> read_callback_request(std::string_view received, bool closed,
                                                   std::string_view expected_state) {
  // Returns none only while the line is incomplete and the socket is open. A newline inside the
  // first kMaxRequestLine bytes ends the line and is included in it. Without one, kMaxRequestLine
  // bytes make the request malformed.
  std::size_t nl = received.find('\n');
  if (nl != std::string_view::npos && nl < kMaxRequestLine) return judge(received.substr(0, nl + 1), expected_state);
  if (received.size() >= kMaxRequestLine) return page(kMalformed);
  if (!closed) return std::nullopt;
  return judge(received, expected_state);  // the client stopped sending: what came is the line
}

// The first piece whose name matches exactly wins, and a piece without '=' never matches. The
// value is decoded in order: '+' becomes a space, then %XX, then lossy UTF-8 repair. So
// "a=1&token=x%2By+z" gives "x+y z" for token.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t pos = 0;
  // Using <= lets a trailing '&' produce an empty last piece; the loop always ends at the break
  // below.
  while (pos <= query.size()) {
    std::size_t amp = query.find('&', pos);
    std::string_view piece = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    std::size_t eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      std::string spaced(piece.substr(eq + 1));
      for (char& ch : spaced)
        if (ch == '+') ch = ' ';
      std::string bytes;
      for (std::size_t i = 0; i < spaced.size(); ++i) {
        // A '%' that is not followed by two hex digits, as in "%4" at the end or "%zz", is kept as
        // it is.
        if (spaced[i] == '%' && i + 2 < spaced.size() && hex_value(spaced[i + 1]) >= 0 &&
            hex_value(spaced[i + 2]) >= 0) {
          bytes += static_cast<char>(hex_value(spaced[i + 1]) * 16 + hex_value(spaced[i + 2]));
          i += 2;
        } else {
          bytes += spaced[i];
        }
      }
      return utf8_lossy(bytes);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

// message is inserted without HTML escaping, so callers must pass text that is safe as HTML; every
// caller here passes a fixed string. Content-Length counts bytes, so the three-byte ellipsis in
// kWaiting counts as three.
std::string html_response(std::string_view message, std::string_view status) {
  std::string body =
      "<!doctype html><meta charset=utf-8><title>Kestrelon</title><body style=\"font:16px "
      "-apple-system,system-ui,sans-serif;padding:3rem;color:#111\"><p>";
  body += message;
  body += "</p></body>";
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

std::string redirect_response(std::string_view link) {
  // Control characters are percent-encoded: a dashboard address must not be able to
  // end the header line and add others.
  std::string location;
  // Each byte below 0x20 and DEL becomes %XX in uppercase hex, so a newline becomes "%0A"; all
  // other bytes are copied unchanged.
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7F) {
      static const char hex[] = "0123456789ABCDEF";
      location += '%';
      location += hex[c >> 4];
      location += hex[c & 15];
    } else {
      location += static_cast<char>(c);
    }
  }
  return "HTTP/1.1 302 Found\r\nLocation: " + location +
         "\r\nCache-Control: no-store\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

}  // namespace kv::fleet
