// The stand-in records AI-service requests in events.db as they reach its proxy.
#include "activity_recorder.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "kv/config/paths.h"
#include "kv/events/event_store.h"
#include "kv/intercept/intercept.h"
#include "kv/process.h"
#include "kv/strict_json.h"
#include "kv/testing/private_network.h"
#include "kv/testing/temp_dir.h"
#include "net.h"
#include "pac_server.h"
#include "kv_test_paths.h"

namespace kv::quessel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Recorder : public ::testing::Test {
 protected:
  std::vector<events::EventRecord> rows() {
    return events::recent_events(events::EventStore{config::events_db_path()}, std::nullopt, 200);
  }
  kv::testing::TempHome temp_home_;
  const fs::path home_ = temp_home_.path;
};

TEST_F(Recorder, CatalogueRequestsBecomeUninspectedAllowRows) {
  record_request({"api.openai.com", 443, "CONNECT", "api.openai.com:443"});
  record_request({"chatgpt.com", 80, "GET", "http://chatgpt.com/backend-api/conversation?q=private"});
  record_request({"example.com", 443, "CONNECT", "example.com:443"});
  auto got = rows();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].host, "chatgpt.com");
  EXPECT_EQ(got[0].app, "ChatGPT");
  EXPECT_EQ(got[1].host, "api.openai.com");
  EXPECT_EQ(got[1].app, "OpenAI API");
  for (const auto& r : got) {
    EXPECT_EQ(r.decision, "allow");
    ASSERT_EQ(r.unscanned.size(), 1u);
    EXPECT_NE(r.unscanned[0].find("not inspected"), std::string::npos);
    EXPECT_TRUE(r.findings.empty());
    EXPECT_EQ(r.preview, "");
    EXPECT_EQ(r.threat, "");
  }
  auto db = events::open_events_db(events::EventStore{config::events_db_path()});
  ASSERT_TRUE(db.ok());
}

TEST(RoutedHosts, CatalogueHostsAndDomainSubstrings) {
  auto hosts = catalogue_routed_hosts();
  for (const char* h : {"api.openai.com", "chatgpt.com", "claude.ai", "api.anthropic.com", "poe.com", "x.ai"}) {
    EXPECT_NE(std::find(hosts.begin(), hosts.end(), h), hosts.end()) << h;
  }
  EXPECT_EQ(std::find(hosts.begin(), hosts.end(), "anthropic"), hosts.end());
  EXPECT_EQ(std::count(hosts.begin(), hosts.end(), "chatgpt.com"), 1);
  std::string pac = pac_script(7, 20021, hosts, PacVariant::Normal);
  EXPECT_NE(pac.find("\"api.openai.com\""), std::string::npos);
}

TEST_F(Recorder, ATunnelThroughTheRunningStandInShowsInState) {
  kv::testing::enter_private_network();
  kv::testing::ScopedEnv xdg_config("XDG_CONFIG_HOME", (home_ / "config").string());
  kv::testing::ScopedEnv gsettings("GSETTINGS_BACKEND", "keyfile");
  kv::testing::ScopedEnv fault("QUESSEL_FAULT", nullptr);
  auto run = [](const fs::path& program, std::vector<std::string> args) {
    std::string out;
    auto c = process::ChildProcess::spawn(program, args);
    if (!c) return out;
    while (!(*c)->finished()) {
      auto e = (*c)->next_event(1000ms);
      if (e && e->kind == process::ChildEvent::Kind::Stdout) out += e->text;
    }
    return out;
  };
  run(fs::path(KV_BIN_DIR) / "quessel", {"start", "--yes"});
  auto ports = intercept::user_ports();
  ASSERT_TRUE(intercept::probe_listeners().proxy_listening);

  auto fd = connect_to("127.0.0.1", ports.proxy_port, 1s);
  ASSERT_TRUE(fd);
  timeval tv{20, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  send_all(*fd, "CONNECT api.openai.com:443 HTTP/1.1\r\nHost: api.openai.com:443\r\n\r\n");
  std::string answer;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(*fd, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
  ::close(*fd);
  EXPECT_NE(answer.find("502"), std::string::npos) << answer;  // no way out of this network

  auto state = parse_strict_json(run(fs::path(KV_BIN_DIR) / "quessel-invoke", {"state"}));
  run(fs::path(KV_BIN_DIR) / "quessel", {"stop"});
  ASSERT_TRUE(state);
  ASSERT_EQ((*state)["recent"].size(), 1u);
  EXPECT_EQ((*state)["recent"][0]["host"], "api.openai.com");
  EXPECT_EQ((*state)["recent"][0]["app"], "OpenAI API");
  EXPECT_EQ((*state)["counts"]["allowed"], 1);
}

}  // namespace
}  // namespace kv::quessel
