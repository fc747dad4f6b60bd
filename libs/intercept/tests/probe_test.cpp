// The probes against real loopback servers on free ports, and the CA and proxy-setting
// checks against a private NSS database and a private GNOME settings file.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kv/intercept/intercept.h"
#include "kv/process.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::intercept {
namespace {

using namespace std::chrono_literals;

// Listens on 127.0.0.1:0 and answers every connection with `serve(fd)`.
class LoopbackServer {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. The accept thread serves one connection at a time, closes it after `serve` returns, and
  // exits once accept fails.
  explicit LoopbackServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve_(c);
        ::close(c);
      }
    });
  }
  // Shutdown comes before join so that the blocked accept wakes up and fails; joining first would
  // wait forever.
  ~LoopbackServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_;
  std::function<void(int)> serve_;
  std::thread thread_;
};

// Reads until the blank line that ends the headers, or until the peer stops sending. The request
// content itself is dropped.
void read_request(int fd) {
  char buf[1024];
  std::string req;
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    req.append(buf, static_cast<size_t>(n));
  }
}

// The handler keeps its own copy of the body, reads the request, then sends a 200 answer with the
// PAC content type. MSG_NOSIGNAL keeps a probe that already hung up from raising SIGPIPE.
std::function<void(int)> answer(std::string body) {
  return [body](int fd) {
    read_request(fd);
    std::string a = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ns-proxy-autoconfig\r\n\r\n" + body;
    ::send(fd, a.data(), a.size(), MSG_NOSIGNAL);
  };
}

// Keeps the other ports derived from the id and swaps in the test servers' ports for proxy and
// PAC.
UserPorts ports_of(std::uint32_t id, std::uint16_t proxy, std::uint16_t pac) {
  UserPorts p = user_ports_for(id);
  p.proxy_port = proxy;
  p.pac_port = pac;
  return p;
}

// The proxy server answers nothing, which still counts as listening. The PAC answer must name user
// 1001 exactly, so 5001 and 10010 fail. A marker pushed past byte 1024 by 1100 spaces is not seen.
TEST(ProbeListeners, PacMustCarryThisUsersMarkerWithinTheFirst1024Bytes) {
  LoopbackServer proxy([](int) {});
  struct Case {
    std::string body;
    bool want;
  } cases[] = {
      {"// kestrelon-user: 1001\nfunction FindProxyForURL(u, h) { return \"DIRECT\"; }\n", true},
      {"// kestrelon-user: 5001\nfunction FindProxyForURL(u, h) { return \"DIRECT\"; }\n", false},
      {"// kestrelon-user: 10010\n", false},
      {std::string(1100, ' ') + "// kestrelon-user: 1001\n", false},
  };
  for (const auto& c : cases) {
    LoopbackServer pac(answer(c.body));
    Listeners l = probe_listeners_at(ports_of(1001, proxy.port(), pac.port()), ::getuid());
    EXPECT_TRUE(l.proxy_listening);
    EXPECT_EQ(l.pac_serving, c.want) << c.body.substr(0, 40);
  }
}

TEST(ProbeListeners, NothingListeningAndSomeoneElsesListeners) {
  std::uint16_t free_port;
  {
    // This port was just released by a closed server, so nothing should be listening on it for
    // either probe.
    LoopbackServer gone([](int) {});
    free_port = gone.port();
  }
  Listeners none = probe_listeners_at(ports_of(7, free_port, free_port), ::getuid());
  EXPECT_FALSE(none.proxy_listening);
  EXPECT_FALSE(none.pac_serving);

  // Both answer correctly, but their sockets belong to another account.
  LoopbackServer proxy([](int) {});
  LoopbackServer pac(answer("// kestrelon-user: 7\n"));
  // Passing uid + 1 as the expected owner makes this process's own listeners count as someone
  // else's.
  Listeners foreign = probe_listeners_at(ports_of(7, proxy.port(), pac.port()), ::getuid() + 1);
  EXPECT_FALSE(foreign.proxy_listening);
  EXPECT_FALSE(foreign.pac_serving);
  Listeners mine = probe_listeners_at(ports_of(7, proxy.port(), pac.port()), ::getuid());
  EXPECT_TRUE(mine.proxy_listening);
  EXPECT_TRUE(mine.pac_serving);
}

TEST(ProbeListeners, ATricklingServerIsLeftAfterOneDeadlineForTheWholeAnswer) {
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  LoopbackServer pac([&](int fd) {
    read_request(fd);
    // One byte per 50 ms: 1024 bytes would take 51 s with a per-read time-out.
    while (!stop && ::send(fd, " ", 1, MSG_NOSIGNAL) == 1) {
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
  });
  Listeners l = probe_listeners_at(ports_of(1, pac.port(), pac.port()), ::getuid());
  int bytes_when_probe_returned = sent;
  stop = true;
  EXPECT_FALSE(l.pac_serving);
  // At one byte per 50 ms, 200 bytes take 10 s, so the probe must give up long before it would
  // reach the 1024-byte limit.
  EXPECT_LT(bytes_when_probe_returned, 200);
}

// Points gsettings at the keyfile backend and XDG_CONFIG_HOME at a temporary home, so settings
// land in a private file. Members start in declaration order, so dir_ is set before the variables
// that use it.
class PrivateDesktop : public ::testing::Test {
 protected:
  void gsettings_set(const std::string& key, const std::string& value) {
    auto r = process::run_hidden("/usr/bin/gsettings", {"set", "org.gnome.system.proxy", key, value});
    ASSERT_TRUE(r.success) << r.output;
  }
  kv::testing::TempHome home_;
  const std::filesystem::path dir_ = home_.path;
  kv::testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", (dir_ / "config").string()};
  kv::testing::ScopedEnv gsettings_{"GSETTINGS_BACKEND", "keyfile"};
};

TEST_F(PrivateDesktop, ProxySettingRoutedOnlyWhenAutoAndEqualByteForByte) {
  const std::string url = expected_pac_url();
  struct Case {
    std::string mode, url;
    bool want;
  } cases[] = {
      {"auto", url, true},
      {"none", url, false},  // the desktop ignores the URL
      {"auto", url + "/", false},
      {"auto", "HTTP://127.0.0.1" + url.substr(16), false},
      {"auto", "", false},
  };
  for (const auto& c : cases) {
    gsettings_set("mode", c.mode);
    gsettings_set("autoconfig-url", c.url);
    InterceptStatus s = probe_interception(url);
    ASSERT_EQ(s.surfaces.size(), 1u);
    EXPECT_EQ(s.surfaces[0].name, "GNOME");
    EXPECT_EQ(s.surfaces[0].routed, c.want) << c.mode << " " << c.url;
  }
}

// The database sits at .pki/nssdb under the temporary home, the usual per-user NSS location. It
// starts absent, is then created empty, and then gains one certificate.
TEST_F(PrivateDesktop, CaTrustedWhenTheUsersNssDatabaseListsIt) {
  EXPECT_FALSE(probe_interception(expected_pac_url()).ca_trusted);  // no database at all
  auto db = "sql:" + (dir_ / ".pki/nssdb").string();
  std::filesystem::create_directories(dir_ / ".pki/nssdb");
  ASSERT_TRUE(process::run_hidden("/usr/bin/certutil", {"-N", "-d", db, "--empty-password"}).success);
  EXPECT_FALSE(probe_interception(expected_pac_url()).ca_trusted);  // empty database
  std::filesystem::path noise = dir_ / "noise";
  std::ofstream(noise) << std::string(64, 'x');
  // Creates a self-signed (-x) certificate with trust flags C,, meaning a trusted CA for TLS
  // servers, and seeds certutil's key generation from the noise file.
  auto add = process::run_hidden("/usr/bin/certutil", {"-S", "-n", "mitmproxy", "-s", "CN=mitmproxy", "-x", "-t",
                                                        "C,,", "-d", db, "-z", noise.string()});
  ASSERT_TRUE(add.success) << add.output;
  EXPECT_TRUE(probe_interception(expected_pac_url()).ca_trusted);
}

}  // namespace
}  // namespace kv::intercept
