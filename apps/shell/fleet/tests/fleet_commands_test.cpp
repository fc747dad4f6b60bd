// The fleet commands against a stand-in Engine on loopback: each command's request,
// its answer and what it leaves in config.json; connect on both roads with the
// approval callback sent over a real socket.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fleet/fleet.h"
#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/platform/headless.h"
#include "testing/test_support.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
using fleet::testing::Answer;
using fleet::testing::StandInEngine;
using namespace std::chrono_literals;

testing::CapturedLog& captured_log() { return testing::CapturedLog::get(); }

using testing::ScopedEnv;

struct Session {
  testing::TempHome home;
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{2, 4};
  App app{*shell, runtime};
  StandInEngine engine;
  ScopedEnv policy{"KESTRELON_MANAGED_CONFIG_PATH", (home.path() / "policy" / "managed.json").c_str()};

  Session() { captured_log().take(); }
  ~Session() { runtime.stop(); }

  fs::path config_path() const { return home.data_dir() / "config.json"; }
  void write_config(const std::string& doc) {
    fs::create_directories(home.data_dir());
    testing::write_file(config_path(), doc);
  }
  std::string config() const { return testing::read_file(config_path()); }
  void write_policy(const std::string& doc) {
    fs::create_directories(home.path() / "policy");
    testing::write_file(home.path() / "policy" / "managed.json", doc);
  }
  void connected(std::string base_suffix = "") {
    write_config(R"({"base_url":")" + engine.base_url() + base_suffix +
                 R"(","api_key":"dk_1","dashboard_url":"http://localhost:3001"})");
  }

  template <class F>
  Result<json> run(F command) {
    std::promise<Result<json>> done;
    asio::co_spawn(runtime.task_executor(), [&]() -> asio::awaitable<void> { done.set_value(co_await command(app)); },
                   asio::detached);
    return done.get_future().get();
  }
  std::future<Result<json>> start_connect(ConnectOptions options = {}) {
    auto done = std::make_shared<std::promise<Result<json>>>();
    auto fut = done->get_future();
    auto* a = &app;
    asio::co_spawn(
        runtime.task_executor(),
        [a, done, options]() -> asio::awaitable<void> { done->set_value(co_await connect_with(*a, options)); },
        asio::detached);
    return fut;
  }

  // The link the headless shell was asked to open, once it was.
  std::string opened_link(std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      for (const auto& e : home.recorded())
        if (e.value("kind", "") == "open_url") return e["url"];
      std::this_thread::sleep_for(20ms);
    }
    return "";
  }
};

std::string error_of(const Result<json>& r) {
  if (r) {
    ADD_FAILURE() << "answered " << r->dump();
    return "";
  }
  return r.error();
}

// The listener's whole answer for `target`, sent as a browser would.
std::string answer_for(int port, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[2048];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The page the listener answers for `target`.
std::string callback(int port, const std::string& target) {
  std::string out = answer_for(port, target);
  auto at = out.find("<p>");
  return at == std::string::npos ? out : out.substr(at + 3, out.find("</p>") - at - 3);
}

// Where the start link the browser was given sends it: the approval link.
std::string approval_link_behind(const std::string& start) {
  std::smatch m;
  if (!std::regex_match(start, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/connect)"))) return "start link " + start;
  std::string answer = answer_for(std::stoi(m[1]), "/connect");
  if (!std::regex_search(answer, m, std::regex("^HTTP/1\\.1 302 Found\r\nLocation: ([^\r]*)\r\n"))) return answer;
  return m[1];
}

const char kIdentity[] =
    R"({"device_id":"d1","device_name":"pc","organization_id":"o1","identity_verified":true,"account_email":"a@x.test"})";

TEST(FleetCommands, WithoutADeviceKeyNothingIsSent) {
  Session s;
  s.write_config(R"({"base_url":")" + s.engine.base_url() + R"("})");
  EXPECT_EQ(error_of(s.run(device_identity_command)), "this device is not connected");
  EXPECT_EQ(error_of(s.run(this_device_command)), "this device is not connected");
  EXPECT_EQ(error_of(s.run(sign_out_command)), "this device is not connected");
  EXPECT_TRUE(s.engine.requests().empty());
}

TEST(FleetCommands, IdentityAndThisDeviceAnswerTheirForms) {
  Session s;
  s.connected("//");
  s.engine.answer("GET", "/api/v1/fleet/identity", Answer(200, kIdentity));
  s.engine.answer("GET", "/api/v1/fleet/devices",
                  Answer(200, R"({"devices":[{"id":"1","name":"other"},{"id":"2","name":"pc","platform":"linux",)"
                              R"("last_seen_at":"2026-01-01T00:00:00Z","end_user_id":"al@x.test"}]})"));
  auto id = s.run(device_identity_command);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->dump(),
            R"({"device_id":"d1","device_name":"pc","organization_id":"o1","organization_name":null,"linked":true,)"
            R"("account_email":"a@x.test","account_name":null,"attribution_label":null})");
  auto dev = s.run(this_device_command);
  ASSERT_TRUE(dev) << dev.error();
  EXPECT_EQ(dev->dump(),
            R"({"name":"pc","platform":"linux","last_seen_at":"2026-01-01T00:00:00Z","attribution_label":"al@x.test"})");
  for (const auto& r : s.engine.requests()) {
    EXPECT_EQ(r.header("X-API-Key"), "dk_1");
    EXPECT_EQ(r.header("X-Kestrelon-SDK"), "vantle-desktop");
    EXPECT_TRUE(r.target == "/api/v1/fleet/identity" || r.target == "/api/v1/fleet/devices") << r.target;
  }
}

TEST(FleetCommands, RefusalsAndUnreadableAnswers) {
  Session s;
  s.connected();
  s.engine.answer("GET", "/api/v1/fleet/identity", Answer(401));
  EXPECT_EQ(error_of(s.run(device_identity_command)), "the engine refused the request (HTTP 401)");
  s.engine.answer("GET", "/api/v1/fleet/identity", Answer(200, R"({"device_id":"d1","identity_verified":true})"));
  EXPECT_EQ(error_of(s.run(device_identity_command)),
            "the engine sent something this version cannot read: error decoding response body");
  s.engine.answer("GET", "/api/v1/fleet/devices", Answer(503));
  EXPECT_EQ(error_of(s.run(this_device_command)), "the engine refused the request (HTTP 503)");
  for (const char* body : {"not json", R"({"devices":[{"name":"no id","end_user_id":"x"}]})"}) {
    s.engine.answer("GET", "/api/v1/fleet/devices", Answer(200, body));
    auto r = s.run(this_device_command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null()) << body;
  }
  s.engine.answer("GET", "/api/v1/fleet/devices",
                  Answer(200, R"({"devices":[{"id":"1","end_user_id":"a"},{"id":"2","end_user_id":"b"}]})"));
  captured_log().take();
  auto two = s.run(this_device_command);
  ASSERT_TRUE(two);
  EXPECT_TRUE(two->is_null());
  auto lines = captured_log().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN quessel_shell_lib::devices: the platform returned more than one device"),
            std::string::npos)
      << lines[0];
}

TEST(FleetCommands, SignOutClearsTheKeyOnlyWhenTheEngineNoLongerAcceptsIt) {
  Session s;
  s.connected();
  const std::string before = s.config();
  s.engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(500));
  EXPECT_EQ(error_of(s.run(sign_out_command)),
            "the engine refused the revoke (HTTP 500) — this device is still enrolled and its credential still works");
  EXPECT_EQ(s.config(), before);

  s.engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(401));
  captured_log().take();
  auto revoked = s.run(sign_out_command);
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_TRUE(revoked->is_null());
  auto lines = captured_log().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO quessel_fleet: device already revoked server-side; completing the local half"),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(s.config(), "{\n  \"base_url\": \"" + s.engine.base_url() +
                            "\",\n  \"dashboard_url\": \"http://localhost:3001\"\n}");

  s.connected();
  s.engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(204));
  auto ok = s.run(sign_out_command);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(s.config().find("api_key"), std::string::npos);
  s.engine.clear_requests();
  EXPECT_EQ(error_of(s.run(sign_out_command)), "this device is not connected");
  EXPECT_TRUE(s.engine.requests().empty());
}

TEST(FleetCommands, KeyBearingRequestsRefusePlainHttpToAnotherMachineAndBadKeys) {
  Session s;
  s.write_config(R"({"base_url":"http://u:s3cr3t@192.0.2.10/api/v1","api_key":"dk"})");
  EXPECT_EQ(error_of(s.run(device_identity_command)),
            "could not reach the engine: builder error for url (http://192.0.2.10/api/v1/fleet/identity): an Engine "
            "on another machine must use https");
  s.write_config(R"({"base_url":")" + s.engine.base_url() + R"(","api_key":"dk\r\nX-Other: 1"})");
  EXPECT_EQ(error_of(s.run(device_identity_command)), "could not reach the engine: builder error");
  EXPECT_TRUE(s.engine.requests().empty());
}

TEST(Connect, BrowserRoadEnrolsWithTheCallbacksTokenAndStoresTheKey) {
  Session s;
  s.write_config(R"({"base_url":")" + s.engine.base_url() + R"("})");
  s.engine.answer("POST", "/api/v1/enroll",
                  Answer(200, R"({"api_key":"dk_new","identity_verified":true,"account_email":"a@x.test",)"
                              R"("account_name":"Org"})"));
  auto fut = s.start_connect();
  std::string link = approval_link_behind(s.opened_link());
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      link, m, std::regex(R"(http://localhost:3001/devices/link\?cb=http://127\.0\.0\.1:(\d+)/callback&state=([0-9a-f]{64}))")))
      << link;
  int port = std::stoi(m[1]);
  std::string state = m[2];
  // Another connect meanwhile is turned away at once.
  EXPECT_EQ(error_of(s.run(connect_command)), "a connection attempt is already in progress");
  EXPECT_EQ(callback(port, "/favicon.ico"), "Waiting for approval…");
  EXPECT_EQ(callback(port, "/callback?token=EVIL&state=" + std::string(64, '0')),
            "This link did not match the pending request.");
  EXPECT_EQ(fut.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(callback(port, "/callback?token=T&state=" + state + "&end_user=al%2Bce%40x.test"),
            "Connected. You can close this tab and return to Kestrelon.");
  auto r = fut.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(),
            R"({"account_email":"a@x.test","organization_name":"Org","linked":true,"attribution_label":"al+ce@x.test"})");
  // The check after the connect runs in the background and asks the Engine too; only
  // the enrolment is counted here.
  auto seen = s.engine.requests();
  std::erase_if(seen, [](const auto& r) { return r.path != "/api/v1/enroll"; });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"token":"T","device_name":")" + device_hostname() +
                              R"(","platform":"linux","end_user_id":"al+ce@x.test","coverage":"proxy"})");
  EXPECT_FALSE(seen[0].header("X-API-Key"));
  EXPECT_EQ(s.config(), "{\n  \"base_url\": \"" + s.engine.base_url() + "\",\n  \"api_key\": \"dk_new\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(s.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The callback port is closed with the wait.
  EXPECT_EQ(callback(port, "/"), "");
}

TEST(Connect, TheRightStateWithAnEmptyTokenFailsAndLeavesConfigAlone) {
  Session s;
  s.write_config(R"({"base_url":")" + s.engine.base_url() + R"(","dashboard_url":"http://localhost:3001"})");
  const std::string before = s.config();
  auto fut = s.start_connect();
  std::smatch m;
  std::string link = approval_link_behind(s.opened_link());
  ASSERT_TRUE(std::regex_search(link, m, std::regex(R"(127\.0\.0\.1:(\d+)/callback&state=([0-9a-f]{64}))")));
  EXPECT_EQ(callback(std::stoi(m[1]), "/callback?token=&state=" + std::string(m[2])),
            "This link did not match the pending request.");
  EXPECT_EQ(error_of(fut.get()),
            "the approval callback did not match this device's request — start Connect again");
  EXPECT_EQ(s.config(), before);
  EXPECT_TRUE(s.engine.requests().empty());
}

TEST(Connect, TimesOutAndTheNextConnectMayStart) {
  Session s;
  s.write_config(R"({"base_url":")" + s.engine.base_url() + R"("})");
  ConnectOptions quick;
  quick.wait.deadline = 300ms;
  EXPECT_EQ(error_of(s.start_connect(quick).get()), "timed out waiting for browser approval");
  EXPECT_EQ(error_of(s.start_connect(quick).get()), "timed out waiting for browser approval");
}

TEST(Connect, ADashboardThatIsNotAWebAddressIsNotOpened) {
  Session s;
  s.write_config(R"({"base_url":")" + s.engine.base_url() + R"(","dashboard_url":"file:///etc"})");
  EXPECT_EQ(error_of(s.run(connect_command)),
            "could not open the browser: the dashboard address is not an http or https URL");
  EXPECT_TRUE(s.opened_link(100ms).empty());
}

TEST(Connect, ManagedRoadUsesTheOrganisationsTokenWithoutABrowser) {
  Session s;
  s.write_policy(R"({"engine_url":")" + s.engine.base_url() + R"(","enrolment_token":"ORG"})");
  s.engine.answer("POST", "/api/v1/enroll", Answer(200, R"({"api_key":"dk_m"})"));
  {
    ScopedEnv user("USER", "  al  "), logname("LOGNAME", "other");
    auto r = s.run(connect_command);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"account_email":null,"organization_name":null,"linked":false,"attribution_label":"al"})");
  }
  EXPECT_TRUE(s.opened_link(100ms).empty());
  // The check after the connect runs in the background and asks the Engine too; only
  // the enrolment is counted here.
  auto seen = s.engine.requests();
  std::erase_if(seen, [](const auto& r) { return r.path != "/api/v1/enroll"; });
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(R"("token":"ORG")"), std::string::npos);
  EXPECT_NE(seen[0].body.find(R"("end_user_id":"al")"), std::string::npos);
  EXPECT_NE(s.config().find("\"api_key\": \"dk_m\""), std::string::npos);

  struct Case {
    Answer answer;
    std::string text;
  } cases[] = {
      {Answer(403, R"({"detail":"token revoked"})"),
       "token revoked — your organisation's enrolment token was not accepted; ask your IT administrator for a new one"},
      {Answer(200, R"({"api_key":""})"), "unreadable server response: the server did not return a device key"},
  };
  ScopedEnv user("USER", nullptr), logname("LOGNAME", nullptr);
  for (const Case& c : cases) {
    s.write_config("{}");
    s.engine.clear_requests();
    s.engine.answer("POST", "/api/v1/enroll", c.answer);
    EXPECT_EQ(error_of(s.run(connect_command)), c.text);
    EXPECT_EQ(s.config(), "{}");
    ASSERT_EQ(s.engine.requests().size(), 1u);
    EXPECT_NE(s.engine.requests()[0].body.find(R"("end_user_id":null)"), std::string::npos);
  }
}

TEST(Connect, UserNameAndHostName) {
  struct Case {
    const char* user;
    const char* logname;
    std::optional<std::string> expected;
  } cases[] = {
      {" ann ", "bob", "ann"}, {nullptr, "bob", "bob"}, {"   ", "bob", std::nullopt},
      {nullptr, nullptr, std::nullopt}, {"\xff", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv user("USER", c.user), logname("LOGNAME", c.logname);
    EXPECT_EQ(env_user_name(), c.expected) << (c.user ? c.user : "(unset)");
  }
  char name[256] = {0};
  ::gethostname(name, sizeof name - 1);
  EXPECT_EQ(device_hostname(), std::string(name).empty() ? "Unknown device" : std::string(name));
}

}  // namespace
}  // namespace kv::shell
