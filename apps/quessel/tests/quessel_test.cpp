// The stand-in sidecar as the agent uses it: the real program on this user's ports,
// inside a private network namespace when the test runs as root.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv/intercept/intercept.h"
#include "kv/proc_net_tcp.h"
#include "kv/process.h"
#include "kv/testing/private_network.h"
#include "kv/testing/temp_dir.h"
#include "net.h"
#include "pac_server.h"
#include "proxy.h"
#include "kv_test_paths.h"

namespace kv::quessel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Before main, while the process has one thread: a namespace holds only the thread
// that entered it, and every later thread and child inherits it from there.
const bool kPrivateNetwork = kv::testing::enter_private_network();

struct Run {
  std::optional<int> code;
  std::string out, err;
};

Run quessel(std::vector<std::string> args) {
  Run r;
  auto c = process::ChildProcess::spawn(fs::path(KV_BIN_DIR) / "quessel", args);
  if (!c) {
    r.err = c.error();
    return r;
  }
  while (!(*c)->finished()) {
    auto e = (*c)->next_event(1000ms);
    if (!e) continue;
    if (e->kind == process::ChildEvent::Kind::Stdout) r.out += e->text;
    if (e->kind == process::ChildEvent::Kind::Stderr) r.err += e->text;
    if (e->kind == process::ChildEvent::Kind::Terminated) r.code = e->exit_code;
  }
  return r;
}

std::optional<std::string> gsettings(const std::string& key) {
  auto r = process::run_hidden("/usr/bin/gsettings", {"get", "org.gnome.system.proxy", key});
  return r.success ? intercept::parse_gsettings_string(r.output) : std::nullopt;
}

bool port_open(std::uint16_t port) {
  return !intercept::loopback_listeners(proc_net::read_tcp_tables(), port).empty();
}

std::string http_exchange(std::uint16_t port, const std::string& request) {
  auto fd = connect_to("127.0.0.1", port, 1s);
  if (!fd) return "";
  timeval tv{5, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(*fd, request);
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(*fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(*fd);
  return got;
}

class Sidecar : public ::testing::Test {
 protected:
  void SetUp() override { ports_ = intercept::user_ports(); }
  void TearDown() override {
    fault_.set(nullptr);
    std::error_code ec;
    fs::remove(home_ / ".kestrelon/quessel-fault", ec);
    quessel({"stop"});
  }
  kv::testing::TempHome temp_home_;
  const fs::path home_ = temp_home_.path;
  kv::testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (home_ / "config").string()};
  kv::testing::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "keyfile"};
  kv::testing::ScopedEnv fault_{"QUESSEL_FAULT", nullptr};
  intercept::UserPorts ports_;
};

TEST_F(Sidecar, StartServesThisUsersPacAndAProxyThenStopUndoesIt) {
  auto started = quessel({"start", "--yes"});
  ASSERT_EQ(started.code, 0) << started.err;
  auto l = intercept::probe_listeners();
  EXPECT_TRUE(l.proxy_listening);
  EXPECT_TRUE(l.pac_serving);
  std::string pac = http_exchange(ports_.pac_port, "GET " + intercept::pac_path(ports_.id) +
                                                       " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_NE(pac.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(pac.find(intercept::pac_marker(ports_.id) + "\n"), std::string::npos);
  EXPECT_NE(pac.find("function FindProxyForURL(url, host)"), std::string::npos);
  EXPECT_EQ(gsettings("mode"), "auto");
  EXPECT_EQ(gsettings("autoconfig-url"), intercept::expected_pac_url());

  auto stopped = quessel({"stop"});
  EXPECT_EQ(stopped.code, 0) << stopped.err;
  EXPECT_FALSE(port_open(ports_.proxy_port));
  EXPECT_FALSE(port_open(ports_.pac_port));
  EXPECT_EQ(gsettings("mode"), "none");
  EXPECT_EQ(gsettings("autoconfig-url"), "");
}

// The setting the user had before start comes back byte for byte, also when it is a
// text that gsettings would read as a quoted string.
TEST_F(Sidecar, StopRestoresAnOddPreviousSettingByteForByte) {
  for (std::string previous : {"'http://wpad.example/proxy.pac'", "http://a.example/p.pac?x='1'&y=\\2"}) {
    auto set = process::run_hidden("/usr/bin/gsettings", {"set", "org.gnome.system.proxy", "autoconfig-url",
                                                          intercept::gsettings_string_literal(previous)});
    ASSERT_TRUE(set.success) << set.output;
    ASSERT_TRUE(process::run_hidden("/usr/bin/gsettings", {"set", "org.gnome.system.proxy", "mode", "manual"}).success);
    ASSERT_EQ(gsettings("autoconfig-url"), previous);
    ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
    EXPECT_EQ(gsettings("autoconfig-url"), intercept::expected_pac_url());
    ASSERT_EQ(quessel({"stop"}).code, 0);
    EXPECT_EQ(gsettings("autoconfig-url"), previous);
    EXPECT_EQ(gsettings("mode"), "manual");
  }
}

TEST_F(Sidecar, ProxyTunnelsAndForwardsPlainRequests) {
  ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
  // An echo server for the tunnel and a tiny HTTP server for the plain request.
  auto echo = listen_loopback(0);
  ASSERT_TRUE(echo.ok());
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(*echo, reinterpret_cast<sockaddr*>(&a), &len);
  std::uint16_t port = ntohs(a.sin_port);
  std::thread server([fd = *echo] {
    for (int i = 0; i < 2; ++i) {
      int c = ::accept(fd, nullptr, nullptr);
      std::string rest;
      char buf[1024];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      std::string got(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (got.rfind("GET /hello", 0) == 0) send_all(c, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      else send_all(c, "echo:" + got);
      ::close(c);
    }
  });
  auto tunnel = connect_to("127.0.0.1", ports_.proxy_port, 1s);
  ASSERT_TRUE(tunnel.ok());
  send_all(*tunnel, "CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string reply;
  char buf[1024];
  while (reply.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(*tunnel, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    reply.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  send_all(*tunnel, "ping");
  std::string echoed;
  ssize_t n;
  while ((n = ::recv(*tunnel, buf, sizeof buf, 0)) > 0) echoed.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(echoed, "echo:ping");
  ::close(*tunnel);

  std::string plain = http_exchange(ports_.proxy_port, "GET http://127.0.0.1:" + std::to_string(port) +
                                                            "/hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_NE(plain.find("hello"), std::string::npos) << plain;
  server.join();
  ::close(*echo);
}

pid_t proxy_pid(std::uint16_t port) {
  auto l = intercept::loopback_listeners(proc_net::read_tcp_tables(), port);
  if (l.empty()) return -1;
  std::string want = "socket:[" + std::to_string(l[0].inode) + "]";
  for (const auto& p : fs::directory_iterator("/proc")) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(p.path() / "fd", ec)) {
      std::error_code ec2;
      if (fs::read_symlink(fd.path(), ec2).string() == want) return std::stoi(p.path().filename());
    }
  }
  return -1;
}

TEST_F(Sidecar, StartIsIdempotentAndRepairsAHalfRunningState) {
  ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
  pid_t proxy = proxy_pid(ports_.proxy_port), pac = proxy_pid(ports_.pac_port);
  ASSERT_GT(proxy, 0);
  ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
  EXPECT_EQ(proxy_pid(ports_.proxy_port), proxy);
  EXPECT_EQ(proxy_pid(ports_.pac_port), pac);

  ::kill(proxy, SIGKILL);
  for (int i = 0; i < 100 && port_open(ports_.proxy_port); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(port_open(ports_.proxy_port));
  ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
  EXPECT_TRUE(intercept::probe_listeners().proxy_listening);
  EXPECT_EQ(proxy_pid(ports_.pac_port), pac);
}

// The supervisor's restart and the user's switch may start the sidecar at the same
// moment: neither may take the other for a foreign program holding the port.
TEST_F(Sidecar, TwoStartsAtOnceBothSucceed) {
  for (int round = 0; round < 5; ++round) {
    kv::quessel::Run a, b;
    std::thread other([&] { b = quessel({"start", "--yes"}); });
    a = quessel({"start", "--yes"});
    other.join();
    EXPECT_EQ(a.code, 0) << a.err;
    EXPECT_EQ(b.code, 0) << b.err;
    EXPECT_TRUE(intercept::probe_listeners().pac_serving);
    ASSERT_EQ(quessel({"stop"}).code, 0);
  }
}

TEST_F(Sidecar, APortHeldByAnotherProgramFailsWithOneLine) {
  auto held = listen_loopback(ports_.proxy_port);
  ASSERT_TRUE(held.ok());
  auto r = quessel({"start", "--yes"});
  EXPECT_NE(r.code, 0);
  EXPECT_EQ(r.err, "quessel: port " + std::to_string(ports_.proxy_port) +
                       " is in use by another program; cannot start the proxy\n");
  ::close(*held);
}

TEST_F(Sidecar, FaultModesFromTheEnvironment) {
  struct Case {
    std::string fault;
    std::optional<int> code;
    std::string err;
  } cases[] = {{"stderr-exit3", 3, "boom\n"}, {"silent-exit3", 3, ""}, {"exit0-no-listen", 0, ""}};
  for (const auto& c : cases) {
    fault_.set(c.fault);
    auto r = quessel({"start", "--yes"});
    EXPECT_EQ(r.code, c.code) << c.fault;
    EXPECT_EQ(r.err, c.err) << c.fault;
    EXPECT_FALSE(port_open(ports_.proxy_port)) << c.fault;
  }
  for (const char* fault : {"foreign-marker", "marker-late"}) {
    fault_.set(fault);
    ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
    auto l = intercept::probe_listeners();
    EXPECT_TRUE(l.proxy_listening) << fault;
    EXPECT_FALSE(l.pac_serving) << fault;
    ASSERT_EQ(quessel({"stop"}).code, 0);
  }
}

TEST_F(Sidecar, ControlFileTakesOneServerDown) {
  ASSERT_EQ(quessel({"start", "--yes"}).code, 0);
  std::ofstream(home_ / ".kestrelon/quessel-fault") << "proxy-dies\n";
  for (int i = 0; i < 200 && port_open(ports_.proxy_port); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(port_open(ports_.proxy_port));
  EXPECT_TRUE(intercept::probe_listeners().pac_serving);
}

TEST(PacScript, MarkerFirstAndHostsAsStringLiterals) {
  std::string s = pac_script(1001, 23003, {"api.openai.com", "evil\"];alert(1);//"});
  EXPECT_EQ(s.rfind("// kestrelon-user: 1001\n", 0), 0u);
  EXPECT_NE(s.find("\"PROXY 127.0.0.1:23003\""), std::string::npos);
  EXPECT_NE(s.find(R"(["api.openai.com","evil\"];alert(1);//"])"), std::string::npos);
  EXPECT_EQ(pac_script(1, 20003, {}, PacVariant::ForeignMarker).rfind("// kestrelon-user: 17\n", 0), 0u);
  EXPECT_GT(pac_script(1, 20003, {}, PacVariant::MarkerLate).find("// kestrelon-user: 1\n"), 1024u);
}

TEST(ProxyRequestLine, Table) {
  struct Case {
    std::string line;
    bool ok;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {"CONNECT api.openai.com:443 HTTP/1.1", true, "api.openai.com", 443},
      {"CONNECT [::1]:8443 HTTP/1.1", true, "::1", 8443},
      {"GET http://Example.COM/x?y HTTP/1.1", true, "example.com", 80},
      {"POST http://example.com:8080 HTTP/1.0", true, "example.com", 8080},
      {"CONNECT api.openai.com HTTP/1.1", false, "", 0},
      {"CONNECT host:99999 HTTP/1.1", false, "", 0},
      {"GET /relative HTTP/1.1", false, "", 0},
      {"GET https://example.com/ HTTP/1.1", false, "", 0},
      {"GET http://example.com/ SPDY/3", false, "", 0},
  };
  for (const auto& c : cases) {
    auto r = parse_proxy_request_line(c.line);
    ASSERT_EQ(r.has_value(), c.ok) << c.line;
    if (r) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

}  // namespace
}  // namespace kv::quessel
