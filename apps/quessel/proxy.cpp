/*
 * Handles one proxy client. serve_proxy_client reads the request head, and
 * parse_proxy_request_line, through split_authority, extracts the method, host and port. The
 * on_request hook then sees the request, connect_to opens the upstream, and relay copies bytes
 * both ways. A CONNECT gets a 200 and becomes a raw tunnel; an absolute-form http request is
 * rewritten to origin form without hop-by-hop headers. A failure before an upstream exists is
 * answered with 400 or 502.
 */
#include "proxy.h"

#include <algorithm>
#include <cctype>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "net.h"

namespace kv::quessel {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// "host:port", "[v6]:port" or "host" with a default port.
bool split_authority(const std::string& auth, std::uint16_t default_port, std::string& host, std::uint16_t& port) {
  std::string h = auth, p;
  // Bracketed IPv6: "[::1]:8443" gives host "::1" and port 8443; anything after the bracket other
  // than ":" fails.
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    host = h.substr(1, close - 1);
    if (close + 1 < h.size()) {
      if (h[close + 1] != ':') return false;
      p = h.substr(close + 2);
    }
  } else {
    // The last colon is used, so "example.com:443" splits into "example.com" and "443".
    auto colon = h.rfind(':');
    if (colon != std::string::npos) {
      host = h.substr(0, colon);
      p = h.substr(colon + 1);
    } else {
      host = h;
    }
  }
  if (host.empty()) return false;
  if (p.empty()) {
    port = default_port;
    // No port and no default fails; this is how CONNECT, called with default 0, requires an
    // explicit port.
    return default_port != 0;
  }
  // At most five digits reach stoul, so it cannot overflow; "65536" passes the digit check and is
  // rejected by the range test.
  if (p.size() > 5 || !std::all_of(p.begin(), p.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  unsigned long v = std::stoul(p);
  if (v == 0 || v > 65535) return false;
  port = static_cast<std::uint16_t>(v);
  return true;
}

void relay(int a, int b) {
  char buf[16384];
  bool a_open = true, b_open = true;
  while (a_open || b_open) {
    pollfd fds[2] = {{a, static_cast<short>(a_open ? POLLIN : 0), 0}, {b, static_cast<short>(b_open ? POLLIN : 0), 0}};
    if (::poll(fds, 2, 300000) <= 0) return;  // idle for five minutes, or an error
    for (int i = 0; i < 2; ++i) {
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      bool& open = i == 0 ? a_open : b_open;
      // POLLHUP or POLLERR also leads to recv, which then returns 0 or an error and ends that
      // direction.
      if (!open || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0) {
        if (!send_all(to, std::string_view(buf, static_cast<size_t>(n)))) return;
      } else {
        // Each direction ends on its own; the loop keeps running while the other side still sends.
        open = false;
        ::shutdown(to, SHUT_WR);  // pass the half-close on
      }
    }
  }
}

void answer_error(int fd, const std::string& status) {
  send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

}  // namespace

std::optional<ProxyRequest> parse_proxy_request_line(const std::string& line) {
  std::istringstream in(line);
  std::string method, target, version, extra;
  // Exactly three whitespace-separated fields are accepted; a fourth token rejects the line.
  if (!(in >> method >> target >> version) || (in >> extra)) return std::nullopt;
  if (version.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  ProxyRequest r;
  r.method = method;
  r.target = target;
  if (method == "CONNECT") {
    if (!split_authority(target, 0, r.host, r.port)) return std::nullopt;
  } else {
    std::string l = lower(target);
    if (l.rfind("http://", 0) != 0) return std::nullopt;  // only plain http in absolute form
    std::string rest = target.substr(7);
    auto slash = rest.find_first_of("/?");
    if (!split_authority(rest.substr(0, slash), 80, r.host, r.port)) return std::nullopt;
  }
  r.host = lower(r.host);
  return r;
}

void serve_proxy_client(int fd) {
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string rest;
  auto head = read_head(fd, rest, 64 * 1024);
  if (!head) return;
  auto line_end = head->find("\r\n");
  auto request = parse_proxy_request_line(head->substr(0, line_end));
  if (!request) return answer_error(fd, "400 Bad Request");
  // The hook runs before the upstream connect, so a request is recorded even when the connect then
  // fails with 502.
  if (hooks().on_request) hooks().on_request(*request);

  auto upstream = connect_to(request->host, request->port, std::chrono::seconds(10));
  if (!upstream) return answer_error(fd, "502 Bad Gateway");
  int up = *upstream;
  // The receive timeout is cleared for the relay, which relies on its own poll idle limit instead.
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);

  if (request->method == "CONNECT") {
    // Bytes that read_head received after the head are sent upstream first, so nothing the client
    // already sent is lost.
    if (send_all(fd, "HTTP/1.1 200 Connection Established\r\n\r\n") && send_all(up, rest)) relay(fd, up);
    ::close(up);
    return;
  }
  // Origin form upstream; one request per connection, so hop-by-hop headers go.
  std::string target = request->target.substr(7);
  auto path_at = target.find_first_of("/?");
  std::string path = path_at == std::string::npos ? "/" : target.substr(path_at);
  if (path.front() == '?') path = "/" + path;
  // The HTTP version is taken from after the last space of the request line.
  std::string out = request->method + " " + path + " " + head->substr(head->rfind(' ', line_end) + 1, line_end - head->rfind(' ', line_end) - 1) + "\r\n";
  std::istringstream headers(head->substr(line_end + 2));
  std::string h;
  while (std::getline(headers, h)) {
    if (!h.empty() && h.back() == '\r') h.pop_back();
    if (h.empty()) continue;
    std::string name = lower(h.substr(0, h.find(':')));
    if (name == "proxy-connection" || name == "proxy-authorization" || name == "connection" || name == "keep-alive")
      continue;
    out += h + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (send_all(up, out) && send_all(up, rest)) relay(fd, up);
  ::close(up);
}

}  // namespace kv::quessel
