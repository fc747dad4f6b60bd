/*
 * Builds and serves this user's PAC script. serve_pac_client reads one request head and answers a
 * GET or HEAD of this user's pac_path with the script that pac_script builds from the hooks'
 * routed hosts. Any other path gets 404 and any other method gets 405. The variant is fixed when
 * the server starts and changes only the content or position of the marker line.
 */
#include "pac_server.h"

#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "hooks.h"
#include "kv/intercept/intercept.h"
#include "net.h"

namespace kv::quessel {

std::string pac_script(std::uint32_t id, std::uint16_t proxy_port, const std::vector<std::string>& routed_hosts,
                       PacVariant variant) {
  std::string marker_id = std::to_string(id);
  // A foreign marker that begins with this user's: only a check that looks past the
  // number tells them apart.
  if (variant == PacVariant::ForeignMarker) marker_id += "7";
  std::string script;
  // The leading comment is 2 + 1100 + 2 + 1 = 1105 bytes, so the marker line begins only after
  // that many bytes of the script.
  if (variant == PacVariant::MarkerLate) script += "/*" + std::string(1100, '*') + "*/\n";
  script += "// kestrelon-user: " + marker_id + "\n";
  // JSON strings are valid JavaScript string literals: no host can break out of them.
  nlohmann::json hosts = nlohmann::json::array();
  for (const auto& h : routed_hosts) hosts.push_back(h);
  // Each routed host matches itself and, through dnsDomainIs with a leading dot, its subdomains:
  // with h "example.com", "api.example.com" matches but "badexample.com" does not.
  script +=
      "// Kestrelon Vantle: AI services go through the local inspection proxy, the rest goes direct.\n"
      "var KESTRELON_PROXY = \"PROXY 127.0.0.1:" + std::to_string(proxy_port) + "\";\n"
      "var KESTRELON_HOSTS = " + hosts.dump() + ";\n"
      "function FindProxyForURL(url, host) {\n"
      "  host = host.toLowerCase();\n"
      "  for (var i = 0; i < KESTRELON_HOSTS.length; i++) {\n"
      "    var h = KESTRELON_HOSTS[i];\n"
      "    if (host === h || dnsDomainIs(host, \".\" + h)) return KESTRELON_PROXY;\n"
      "  }\n"
      "  return \"DIRECT\";\n"
      "}\n";
  return script;
}

void serve_pac_client(int fd, std::uint32_t id, std::uint16_t proxy_port, PacVariant variant) {
  // A ten-second receive timeout keeps a client that never finishes its head from holding the
  // thread.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string rest;
  auto head = read_head(fd, rest, 16 * 1024);
  if (!head) return;
  auto line_end = head->find("\r\n");
  std::string line = head->substr(0, line_end);
  std::string status = "404 Not Found", type = "text/plain", body = "not found\n";
  if (line.rfind("GET ", 0) == 0 || line.rfind("HEAD ", 0) == 0) {
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    // The target runs from the first space to the second, or to the end of the line when there is
    // no second space.
    std::string target = line.substr(sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
    if (target == intercept::pac_path(id)) {
      // The hosts are fetched on each request; with no hook installed the script routes nothing
      // and sends everything direct.
      std::vector<std::string> hosts = hooks().routed_hosts ? hooks().routed_hosts() : std::vector<std::string>{};
      status = "200 OK";
      type = "application/x-ns-proxy-autoconfig";
      body = pac_script(id, proxy_port, hosts, variant);
    }
    // HEAD gets the same status and Content-Length as GET would, but no body.
    if (line.rfind("HEAD ", 0) == 0) {
      std::string answer = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      send_all(fd, answer);
      return;
    }
  } else {
    status = "405 Method Not Allowed";
    body = "method not allowed\n";
  }
  send_all(fd, "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body);
}

}  // namespace kv::quessel
