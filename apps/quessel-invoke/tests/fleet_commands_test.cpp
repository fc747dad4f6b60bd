// The fleet commands end to end: quessel-invoke as a child process with its own HOME,
// a stand-in Engine on loopback, and a BROWSER script playing the user's browser that
// follows the approval link back to the agent's callback port.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/testing/temp_dir.h"
#include "kv_test_paths.h"

namespace {

namespace fs = std::filesystem;
using kv::fleet::testing::Answer;
using kv::fleet::testing::StandInEngine;
using namespace std::chrono_literals;

struct Outcome {
  int exit_code;
  std::string out;
  std::string err;
};

struct Machine {
  fs::path dir;
  fs::path home;
  StandInEngine engine;

  Machine() {
    std::string tmpl = (fs::temp_directory_path() / "kv-fleet-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    home = dir / "home";
    fs::create_directories(home / ".kestrelon");
  }
  ~Machine() { fs::remove_all(dir); }

  fs::path config_path() const { return home / ".kestrelon" / "config.json"; }
  void write_config(const std::string& doc) { std::ofstream(config_path(), std::ios::binary) << doc; }

  // `env` is extra "NAME='value'" words; `prefix` runs the harness under another
  // program (unshare).
  Outcome invoke(const std::string& command, const std::string& env = "", const std::string& prefix = "") {
    std::string cmd = "env HOME='" + home.string() + "' XDG_CONFIG_HOME='" + (home / ".config").string() +
                      "' KESTRELON_MANAGED_CONFIG_PATH='" + (dir / "no-policy.json").string() +
                      "' KESTRELON_HEADLESS_LOG='" + (dir / "headless.jsonl").string() + "' " + env + " " + prefix +
                      " '" + KV_BIN_DIR + "/quessel-invoke' " + command + " >'" + (dir / "out").string() + "' 2>'" +
                      (dir / "err").string() + "'";
    int status = std::system(cmd.c_str());
    return Outcome{WIFEXITED(status) ? WEXITSTATUS(status) : -1, kv::testing::read_file(dir / "out"), kv::testing::read_file(dir / "err")};
  }

  // A browser that opens the link it is given, follows the redirect to the approval
  // link (kept in `approval-link`), takes the state from there and calls back with
  // `query` (where STATE stands for it), saving the page it got.
  fs::path browser(const std::string& query) {
    fs::path script = dir / "browser.sh";
    std::ofstream(script) << "#!/bin/bash\n"
                             "here=\"$(dirname \"$0\")\"\n"
                             "start=\"$1\"\n"
                             "port=\"${start#http://127.0.0.1:}\"; port=\"${port%%/*}\"\n"
                             "exec 3<>/dev/tcp/127.0.0.1/$port\n"
                             "printf 'GET /%s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' \"${start#*$port/}\" >&3\n"
                             "link=\"$(tr -d '\\r' <&3 | sed -n 's/^Location: //p')\"\n"
                             "exec 3<&-\n"
                             "printf '%s' \"$link\" > \"$here/approval-link\"\n"
                             "state=\"${link##*state=}\"\n"
                             "q='" << query << "'\n"
                             "q=\"${q//STATE/$state}\"\n"
                             "exec 3<>/dev/tcp/127.0.0.1/$port\n"
                             "printf 'GET /callback?%s HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\n\\r\\n' \"$q\" >&3\n"
                             "cat <&3 > \"$here/page\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }
};

TEST(FleetEndToEnd, ConnectThroughTheBrowserThenTheDeviceCommands) {
  Machine m;
  m.write_config(R"({"base_url":")" + m.engine.base_url() + R"("})");
  m.engine.answer("POST", "/api/v1/enroll", Answer(200, R"({"api_key":"dk_e2e"})"));
  fs::path browser = m.browser("token=T&state=STATE&end_user=al%2Bce%40x.test");
  Outcome connect = m.invoke("connect", "BROWSER='" + browser.string() + "'");
  ASSERT_EQ(connect.exit_code, 0) << connect.err;
  EXPECT_EQ(connect.out,
            R"({"account_email":null,"organization_name":null,"linked":false,"attribution_label":"al+ce@x.test"})"
            "\n");
  std::string recorded = kv::testing::read_file(m.dir / "headless.jsonl");
  // The browser's command line carries no state; the listener sent it on to the
  // dashboard's link page.
  EXPECT_TRUE(std::regex_search(recorded, std::regex(R"(\{"kind":"open_url","url":"http://127\.0\.0\.1:\d+/connect"\})")))
      << recorded;
  EXPECT_TRUE(std::regex_match(kv::testing::read_file(m.dir / "approval-link"),
                               std::regex(R"(http://localhost:3001/devices/link\?cb=http://127\.0\.0\.1:\d+/callback&state=[0-9a-f]{64})")))
      << kv::testing::read_file(m.dir / "approval-link");
  EXPECT_NE(kv::testing::read_file(m.dir / "page").find("Connected. You can close this tab and return to Kestrelon."), std::string::npos);
  // The check after the connect runs in the background and asks the Engine too; only
  // the enrolment is counted here.
  auto seen = m.engine.requests();
  std::erase_if(seen, [](const auto& r) { return r.path != "/api/v1/enroll"; });
  ASSERT_EQ(seen.size(), 1u);
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(seen[0].body, std::string(R"({"token":"T","device_name":")") + host +
                              R"(","platform":"linux","end_user_id":"al+ce@x.test","coverage":"proxy"})");
  EXPECT_FALSE(seen[0].header("X-API-Key"));
  EXPECT_EQ(kv::testing::read_file(m.config_path()), "{\n  \"base_url\": \"" + m.engine.base_url() + "\",\n  \"api_key\": \"dk_e2e\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(m.config_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  m.engine.answer("GET", "/api/v1/fleet/identity",
                  Answer(200, R"({"device_id":"d","organization_id":"o","identity_verified":false})"));
  Outcome identity = m.invoke("device_identity");
  EXPECT_EQ(identity.out,
            R"({"device_id":"d","device_name":null,"organization_id":"o","organization_name":null,"linked":false,)"
            R"("account_email":null,"account_name":null,"attribution_label":null})"
            "\n");
  EXPECT_EQ(m.engine.requests().back().header("X-API-Key"), "dk_e2e");

  m.engine.answer("DELETE", "/api/v1/fleet/devices/self", Answer(204));
  Outcome out = m.invoke("sign_out");
  EXPECT_EQ(out.out, "null\n");
  Outcome again = m.invoke("this_device");
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "this device is not connected\n");
  // Nothing secret was answered or logged.
  EXPECT_EQ(connect.out.find("dk_e2e"), std::string::npos);
  EXPECT_EQ(recorded.find("dk_e2e"), std::string::npos);
}

TEST(FleetEndToEnd, PlainHttpToAnotherMachineIsRefusedAtOnce) {
  Machine m;
  m.write_config(R"({"base_url":"http://u:s3cr3t@192.0.2.10/api/v1","api_key":"dk"})");
  // In a network namespace of its own, nothing could leave the machine even if the
  // refusal broke.
  std::string prefix = ::geteuid() == 0 ? "unshare -n" : "";
  auto start = std::chrono::steady_clock::now();
  Outcome r = m.invoke("device_identity", "", prefix);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(r.err,
            "could not reach the engine: builder error for url (http://192.0.2.10/api/v1/fleet/identity): an Engine on "
            "another machine must use https\n");
}

TEST(FleetEndToEnd, ASilentEngineIsGivenUpAfterFifteenSecondsEvenWithAProxySet) {
  Machine m;
  m.write_config(R"({"base_url":")" + m.engine.base_url() + R"(","api_key":"dk"})");
  m.engine.answer("GET", "/api/v1/fleet/identity", Answer(200, "{}").after(20s));
  auto start = std::chrono::steady_clock::now();
  Outcome r = m.invoke("device_identity", "http_proxy='http://127.0.0.1:9' HTTP_PROXY='http://127.0.0.1:9'");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 19s);
  EXPECT_EQ(r.err.rfind("could not reach the engine: error sending request for url (" + m.engine.base_url() +
                            "/fleet/identity): ",
                        0),
            0u)
      << r.err;
}

}  // namespace
