// The update check, its commands and its task against the stand-in Engine over TLS,
// with releases signed at test time and an installer that records how it was run.
#include "fleet/update_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "fleet/fleet.h"
#include "fleet/update_task.h"
#include "kv/config/config_file.h"
#include "kv/config/paths.h"
#include "kv/fleet/testing/release_signing.h"
#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/fleet/update_files.h"
#include "kv/platform/headless.h"
#include "kv/platform/self.h"
#include "testing/child_process.h"
#include "testing/test_support.h"
#include "kv/testing/temp_dir.h"

namespace kv::shell {
namespace {

namespace fs = std::filesystem;
namespace ft = kv::fleet::testing;
using ft::Answer;
using ft::StandInEngine;
using Tag = UpdateState::Tag;

const char* const kReleasePath = "/agent/update/stable/linux/x86_64/0.8.2";

// Fixture members are built in declaration order, so home and engine exist before record and the
// environment values that read their paths, and app exists after shell and runtime. The four
// ScopedEnv values point the code under test at the Engine's CA file, the test public key, the
// Engine's latest manifest and a managed-policy file inside the temporary home.
struct UpdateSession : ::testing::Test {
  testing::TempHome home;
  StandInEngine engine{StandInEngine::Tls::On};
  std::unique_ptr<platform::Shell> shell = platform::make_headless_shell();
  Runtime runtime{2, 4};
  App app{*shell, runtime};
  // The test installer writes the arguments it was run with to this file, so installer_ran() is
  // simply whether the file exists, and its text shows the arguments.
  fs::path record = home.path() / "installer-ran.txt";
  testing::ScopedEnv ca_file{"KESTRELON_TEST_CA_FILE", engine.ca_file().c_str()};
  testing::ScopedEnv public_key{"KESTRELON_UPDATE_PUBLIC_KEY", ft::test_public_key()};
  testing::ScopedEnv manifest_url{"KESTRELON_LATEST_MANIFEST_URL", engine.origin() + "/latest.json"};
  testing::ScopedEnv policy{"KESTRELON_MANAGED_CONFIG_PATH", (home.path() / "policy" / "managed.json").string()};

  // Drains the captured log so that each test's has_line checks see only the lines logged during
  // that test.
  void SetUp() override {
    testing::CapturedLog::get().take();
  }
  // Stops the runtime before the members are destroyed, so queued work, such as a loop started by
  // start_update_loop, does not keep running against the app.
  void TearDown() override { runtime.stop(); }

  // The URL saved here decides where policy and release requests go. Tests pass the TLS Engine, a
  // plain-http Engine or a raw capture port.
  void enrol(const std::string& engine_url) {
    ASSERT_TRUE(config::save_config(config::Config{.base_url = engine_url, .api_key = "dk_live", .dashboard_url = {}},
                                    config::config_json_path()));
  }
  // Writes the file that the managed-policy environment value names. Tests that use it skip unless
  // they run as root, because that file has to be owned by root.
  void managed(const std::string& json_text) {
    fs::create_directories(home.path() / "policy");
    std::ofstream(home.path() / "policy" / "managed.json") << json_text;
  }
  // Loads the stored config, changes only the mode and saves it again, so other fields such as
  // channel and cohort_id are kept.
  void set_mode(fleet::UpdateMode mode) {
    auto c = fleet::load_update_config(config::update_json_path());
    c.mode = mode;
    ASSERT_TRUE(fleet::save_update_config(c, config::update_json_path()));
  }

  // Offers `version` at the release endpoint, signed as `signed_version`.
  void offer(const std::string& version, const std::string& signed_version = "", bool legacy = false,
             const fs::path& secret = ft::test_secret_key()) {
    fs::path inst = home.path() / "installer.src";
    ft::write_installer(inst, record);
    // The signed text is "version:" followed by signed_version, or by version when signed_version
    // is empty. For example, offer("0.9.0", "0.8.1") signs "version:0.8.1" while the manifest
    // offers 0.9.0, which is the mismatch case.
    std::string sig = ft::sign_file(inst, secret, "version:" + (signed_version.empty() ? version : signed_version),
                                    legacy);
    // The served bytes are exactly the bytes that were signed, so the signature verifies unless a
    // later answer for the same path replaces them, as the tampered case does.
    engine.answer("GET", "/dl/installer", Answer(200, kv::testing::read_file(inst)).type("application/octet-stream"));
    // The download URL is on the TLS Engine's origin, so the HTTPS rule passes. The notes and
    // pub_date values reappear in the update-available payload checked in the Notify test.
    nlohmann::json m = {{"version", version},
                        {"notes", "Faster checks"},
                        {"pub_date", "2025-01-02T03:04:05Z"},
                        {"url", engine.origin() + "/dl/installer"},
                        {"signature", sig}};
    // A later answer for the same method and path replaces this one, and several tests rely on
    // that to change the release between checks.
    engine.answer("GET", kReleasePath, Answer(200, m.dump()));
  }

  // Results need not be default-constructible: the value lands in an optional.
  template <class V>
  V await(asio::awaitable<V> a) {
    std::optional<V> out;
    // The lambda takes the awaitable by value and a pointer to out. The pointer stays valid
    // because get() below blocks until the coroutine has finished.
    auto task = [](asio::awaitable<V> inner, std::optional<V>* slot) -> asio::awaitable<void> {
      slot->emplace(co_await std::move(inner));
    };
    // The test thread only waits here, so the coroutine has to be run by the runtime's own
    // threads. An exception thrown inside it is rethrown from get(), so out is read only after a
    // value was stored.
    asio::co_spawn(runtime.io(), task(std::move(a), &out), asio::use_future).get();
    return std::move(*out);
  }
  // Most tests pass false, for a background check. The channel test passes true.
  UpdateState check(bool interactive) { return await(run_update_check(app, interactive)); }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    // value("kind", "") leaves out recorded lines that have no kind field, instead of throwing.
    for (auto& j : home.recorded())
      if (j.value("kind", "") == "event") out.push_back(j);
    return out;
  }
  // Collects request targets, meaning path plus query, unlike r.path used in the cohort loop. The
  // channel test needs the query string, so it uses these targets.
  std::vector<std::string> paths_requested() {
    std::vector<std::string> out;
    for (auto& r : engine.requests()) out.push_back(r.target);
    return out;
  }
  bool installer_ran() { return fs::exists(record); }
  // Matches substrings, so a test can look for a log line's fixed prefix and ignore the fields
  // after it.
  bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    for (auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

// With no saved config, the background check, check-now and install-update all stop before any
// network access. The Engine records no request at all.
TEST_F(UpdateSession, NotEnrolledSendsNothing) {
  EXPECT_EQ(check(false).tag, Tag::NotEnrolled);
  auto now = await(check_now_command(app));
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "Connect this device to check for updates");
  auto install = await(install_update_command(app));
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), "Connect this device to check for updates");
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(UpdateSession, TurnedOffByTheOrganisationAfterOnlyTheManagedPolicy) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  // The raw capture records the exact request head. Enrolling against it instead of the Engine
  // lets the test check the order of the headers.
  ft::RawCapture raw;
  managed(R"({"updater_enabled":0})");
  enrol("http://127.0.0.1:" + std::to_string(raw.port()) + "/api/v1");
  auto now = await(check_now_command(app));
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "Software updates are turned off by your organisation");
  std::string head = raw.head();
  // rfind(x, 0) == 0 is a starts-with test: the managed-policy GET must be the first thing sent.
  EXPECT_EQ(head.rfind("GET /api/v1/agent/managed-policy HTTP/1.1\r\n", 0), 0u) << head;
  auto at = [&](const char* h) { return head.find(h); };
  // find returns npos when a header is missing, and npos compares larger than any position.
  // Checking that the first and last headers are present, plus the chain of less-than checks,
  // makes all four headers present and in order.
  EXPECT_NE(at("X-API-Key: dk_live\r\n"), std::string::npos) << head;
  EXPECT_LT(at("X-API-Key: dk_live\r\n"), at("X-KT-Agent-Version: 0.8.2\r\n"));
  EXPECT_LT(at("X-KT-Agent-Version: 0.8.2\r\n"), at("X-KT-Proxy-Restarts: 0\r\n"));
  EXPECT_LT(at("X-KT-Proxy-Restarts: 0\r\n"), at("X-KT-Supervisor-State: quiet\r\n"));
  EXPECT_NE(at("X-KT-Supervisor-State: quiet\r\n"), std::string::npos);
  // The organisation's "off" stops the check after the managed policy, so the release endpoint is
  // never asked.
  EXPECT_TRUE(engine.requests().empty());
}

// Automatic is the default mode, as the settings view shows, so a validly signed release is
// downloaded, installed and reported as Staged with its version as text.
TEST_F(UpdateSession, AutomaticInstallsASignedReleaseOnce) {
  enrol(engine.base_url());
  offer("0.9.0");
  UpdateState state = check(false);
  EXPECT_EQ(state.tag, Tag::Staged) << state.text;
  EXPECT_EQ(state.text, "0.9.0");
  // The installer is run with --install-dir set to the directory of the running executable, and
  // with nothing else.
  EXPECT_EQ(kv::testing::read_file(record), "--install-dir " + platform::current_executable().parent_path().string() + "\n");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "update-staged");
  EXPECT_EQ(ev[0]["payload"].dump(), R"({"version":"0.9.0"})");
  EXPECT_TRUE(has_line(testing::CapturedLog::get().take(),
                       "INFO quessel_shell_lib::updater: update staged - relaunch to apply version=\"0.9.0\""));
  auto config = fleet::load_update_config(config::update_json_path());
  EXPECT_TRUE(config.last_check);
  // The cohort id is 16 characters long. The loop checks it only on the release and installer
  // requests, which must both carry it as X-KT-Cohort.
  ASSERT_EQ(config.cohort_id.size(), 16u);
  for (auto& r : engine.requests()) {
    if (r.path == kReleasePath || r.path == "/dl/installer") {
      EXPECT_EQ(r.header("X-KT-Cohort"), config.cohort_id);
    }
  }
  // Nothing but the state files is left in the data directory.
  for (auto& entry : fs::directory_iterator(home.data_dir())) {
    // Download folders are directories, so finding no directory here shows that the staging folder
    // was removed after the install.
    EXPECT_FALSE(entry.is_directory()) << entry.path();
  }

  // Already in place: the next check does not fetch or install it again.
  fs::remove(record);
  engine.clear_requests();
  EXPECT_EQ(check(false).tag, Tag::Staged);
  EXPECT_FALSE(installer_ran());
  for (auto& p : paths_requested()) EXPECT_NE(p, "/dl/installer");
  // events() keeps every event from the test, so back() is the one from the second check.
  EXPECT_EQ(events().back()["event"], "update-staged");
}

TEST_F(UpdateSession, TwoChecksAtOnceRunOneInstaller) {
  enrol(engine.base_url());
  offer("0.9.0");
  // Both checks are spawned before either is awaited, so they run at once on the runtime.
  auto first = asio::co_spawn(runtime.io(), run_update_check(app, false), asio::use_future);
  auto second = asio::co_spawn(runtime.io(), run_update_check(app, false), asio::use_future);
  EXPECT_EQ(first.get().tag, Tag::Staged);
  EXPECT_EQ(second.get().tag, Tag::Staged);
  // A single argument line in the record, together with a single download, shows that only one of
  // the two checks ran the installer.
  EXPECT_EQ(kv::testing::read_file(record), "--install-dir " + platform::current_executable().parent_path().string() + "\n");
  int downloads = 0;
  // The bool comparison adds 1 for each installer request.
  for (auto& p : paths_requested()) downloads += p == "/dl/installer";
  EXPECT_EQ(downloads, 1);
}

// In Notify mode the release is reported as Available with an update-available event, and it is
// never downloaded.
TEST_F(UpdateSession, NotifyAnnouncesWithoutInstalling) {
  enrol(engine.base_url());
  set_mode(fleet::UpdateMode::Notify);
  offer("0.9.0");
  EXPECT_EQ(check(false).tag, Tag::Available);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "update-available");
  // Key order as sent (the parsed form above does not keep it).
  EXPECT_NE(kv::testing::read_file(home.path() / "headless.jsonl")
                .find(R"("payload":{"version":"0.9.0","current_version":"0.8.2","notes":"Faster checks",)"
                      R"("pub_date":"2025-01-02 3:04:05.0 +00:00:00"})"),
            std::string::npos);
  EXPECT_FALSE(installer_ran());
  for (auto& p : paths_requested()) EXPECT_NE(p, "/dl/installer");
}

// Each case arranges a release that must be refused. Check-now must then fail with the case's
// text, log a download warning, emit no event and never run the installer. Only the tampered case
// gets as far as fetching the file; the others are refused from the manifest alone.
TEST_F(UpdateSession, RefusedReleasesFailWithTheirTextAndInstallNothing) {
  kv::testing::TempDir keys;
  fs::path other = ft::make_other_key(keys.path);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
    bool downloads;
  } cases[] = {
      {"tampered",
       [&] {
         offer("0.9.0");
         // Replaces the download that offer registered, so the signature no longer covers the
         // served bytes.
         engine.answer("GET", "/dl/installer", Answer(200, "#!/bin/sh\necho pwned\n"));
       },
       "the update's signature does not match the downloaded file", true},
      {"another key", [&] { offer("0.9.0", "", false, other); }, "the update is signed with an unknown key", false},
      {"older signed version", [&] { offer("0.9.0", "0.8.1"); },
       "the update's signed version does not match the offered version 0.9.0", false},
      {"legacy signature", [&] { offer("0.9.0", "", true); }, "the update signature is not in the prehashed form",
       false},
      {"http download",
       [&] {
         offer("0.9.0");
         // A fresh manifest with a plain-http URL on the TLS Engine's port. It is signed correctly
         // over installer.src in the home directory, so the only reason left to refuse it is the
         // scheme.
         auto m = nlohmann::json::parse(R"({"version":"0.9.0"})");
         m["url"] = "http://127.0.0.1:" + std::to_string(engine.port()) + "/dl/installer";
         m["signature"] = ft::sign_file(record.parent_path() / "installer.src", ft::test_secret_key(), "version:0.9.0");
         engine.answer("GET", kReleasePath, Answer(200, m.dump()));
       },
       "the update download http://127.0.0.1:" + std::to_string(engine.port()) + "/dl/installer does not use HTTPS",
       false},
  };
  // Enrolled once for all cases. Each arrange replaces the previous case's answers.
  enrol(engine.base_url());
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Clears the requests, the recorded event file and the log, so each case's checks see only its
    // own run.
    engine.clear_requests();
    fs::remove(home.path() / "headless.jsonl");
    testing::CapturedLog::get().take();
    auto now = await(check_now_command(app));
    ASSERT_FALSE(now);
    EXPECT_EQ(now.error(), c.error);
    EXPECT_TRUE(has_line(testing::CapturedLog::get().take(), "WARN quessel_shell_lib::updater: update download failed"));
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(installer_ran());
    bool fetched = false;
    for (auto& p : paths_requested()) fetched = fetched || p == "/dl/installer";
    EXPECT_EQ(fetched, c.downloads);
  }
}

// Mode is off, and the policy sets a floor of 0.9.0, above the running 0.8.2. The check then looks
// for a release anyway, finds none, stores the floor and switches to the below-floor period.
TEST_F(UpdateSession, FloorArrivesThenAnErrorPageKeepsIt) {
  enrol(engine.base_url());
  set_mode(fleet::UpdateMode::Off);
  engine.answer("GET", "/agent/policy", Answer(200, R"({"min_version":"0.9.0"})"));
  EXPECT_EQ(check(false).tag, Tag::Failed);  // below the floor: looks for a release, none usable
  EXPECT_EQ(fleet::load_update_config(config::update_json_path()).min_version, "0.9.0");
  EXPECT_TRUE(has_line(testing::CapturedLog::get().take(),
                       "INFO quessel_shell_lib::updater: min-version floor updated floor=\"0.9.0\""));
  EXPECT_EQ(update_period(UpdatePaths::standard()), kBelowFloorPeriod);

  // A 404 policy answer leaves the stored floor in place.
  engine.answer("GET", "/agent/policy", Answer(404, R"({"detail":"not found"})"));
  (void)check(false);
  EXPECT_EQ(fleet::load_update_config(config::update_json_path()).min_version, "0.9.0");

  // With mode off, the next check installs: the floor makes it automatic.
  offer("0.9.0");
  // Even with mode off, being below the stored floor makes the next check install the offered
  // release.
  EXPECT_EQ(check(false).tag, Tag::Staged);
  EXPECT_TRUE(installer_ran());
}

TEST_F(UpdateSession, TheFloorFollowsRedirectsOnlyWhileTheyStayOnHttps) {
  enrol(engine.base_url());
  set_mode(fleet::UpdateMode::Notify);
  // A plain-http Engine. A redirect to it leaves HTTPS, so it is refused: the floor stays unset
  // and this Engine receives no request.
  StandInEngine plain;
  plain.answer("GET", "/agent/policy", Answer(200, R"({"min_version":"9.0.0"})"));
  engine.answer("GET", "/agent/policy",
                Answer(302).header("Location", plain.origin() + "/agent/policy?channel=stable"));
  (void)check(false);
  EXPECT_EQ(fleet::load_update_config(config::update_json_path()).min_version, std::nullopt);
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(has_line(testing::CapturedLog::get().take(),
                       "DEBUG quessel_shell_lib::updater: policy fetch failed; keeping cached floor"));

  // A redirect that stays on https is followed.
  engine.answer("GET", "/agent/policy", Answer(302).header("Location", engine.origin() + "/moved/policy"));
  // A redirect within the same HTTPS origin is followed, and the floor found at its target is
  // stored.
  engine.answer("GET", "/moved/policy", Answer(200, R"({"min_version":"0.9.0"})"));
  (void)check(false);
  EXPECT_EQ(fleet::load_update_config(config::update_json_path()).min_version, "0.9.0");
}

// The organisation's policy, fetched from the Engine, forces notify over the default automatic
// mode. It is stored once, an identical answer logs nothing, and an error answer keeps the stored
// policy.
TEST_F(UpdateSession, OrganisationPolicyIsStoredOnceAndForcesNotify) {
  enrol(engine.base_url());
  offer("0.9.0");
  engine.answer("GET", "/api/v1/agent/managed-policy", Answer(200, R"({"fleet":true,"force_update_mode":"notify"})"));
  EXPECT_EQ(check(false).tag, Tag::Available);
  EXPECT_FALSE(installer_ran());
  EXPECT_TRUE(has_line(testing::CapturedLog::get().take(),
                       "INFO quessel_shell_lib::updater: managed update policy updated managed=true"));
  auto stored = fleet::load_managed_policy(config::policy_json_path());
  ASSERT_EQ(stored.kind, fleet::PolicyFile::Kind::Loaded);
  EXPECT_EQ(stored.policy.force_update_mode, fleet::UpdateMode::Notify);
  // The same policy again: nothing logged.
  (void)check(false);
  EXPECT_FALSE(has_line(testing::CapturedLog::get().take(), "managed update policy updated"));
  // An error answer keeps it.
  engine.answer("GET", "/api/v1/agent/managed-policy", Answer(500, R"({"fleet":false})"));
  (void)check(false);
  EXPECT_EQ(fleet::load_managed_policy(config::policy_json_path()).policy.force_update_mode, fleet::UpdateMode::Notify);
}

// The managed update URL carries a user and password and has a space in its host. The error text
// must show the URL without its user part, and no log line may contain the password.
TEST_F(UpdateSession, AManagedUpdateServerThatIsNotAUrl) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the policy file";
  managed(R"({"update_url":"https://ann:s3cret@up date.example/x"})");
  UpdateState state = check(false);
  EXPECT_EQ(state.tag, Tag::Failed);
  EXPECT_EQ(state.text.rfind(R"(update URL "https://up date.example/x" is not a URL: )", 0), 0u) << state.text;
  for (auto& line : testing::CapturedLog::get().take()) {
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    // Any line from the updater must be at DEBUG level. Lines from other sources pass.
    EXPECT_TRUE(line.find("DEBUG ") != std::string::npos || line.find("quessel_shell_lib::updater") == std::string::npos)
        << line;
  }
  EXPECT_TRUE(engine.requests().empty());
}

TEST_F(UpdateSession, AFailedInstallFallsBackToNotify) {
  enrol(engine.base_url());
  fs::path inst = home.path() / "failing.src";
  // The third argument makes this installer fail. The log below shows it ending with exit code 7.
  ft::write_installer(inst, record, 7);
  std::string sig = ft::sign_file(inst, ft::test_secret_key(), "version:0.9.0");
  engine.answer("GET", "/dl/installer", Answer(200, kv::testing::read_file(inst)));
  engine.answer("GET", kReleasePath,
                Answer(200, nlohmann::json{{"version", "0.9.0"}, {"url", engine.origin() + "/dl/installer"},
                                           {"signature", sig}}
                                .dump()));
  // A failed install falls back to notify: the state is Available, the installer did run, and no
  // installed release is recorded.
  UpdateState state = check(false);
  EXPECT_EQ(state.tag, Tag::Available);
  EXPECT_TRUE(installer_ran());
  EXPECT_TRUE(has_line(testing::CapturedLog::get().take(),
                       "WARN quessel_shell_lib::updater: install failed; falling back to notify "
                       "error=the installer ended with exit code 7"));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "update-available");
  EXPECT_FALSE(fleet_state(app)->installed_release());
}

TEST_F(UpdateSession, AnUnreadableStoredPolicyIsReplacedWithAWarning) {
  enrol(engine.base_url());
  fs::create_directories(home.data_dir());
  // An unparsable stored policy. The refetch logs a warning about it.
  std::ofstream(config::policy_json_path()) << "{broken";
  engine.answer("GET", "/api/v1/agent/managed-policy", Answer(200, R"({"fleet":false})"));
  (void)check(false);
  auto lines = testing::CapturedLog::get().take();
  EXPECT_TRUE(has_line(lines, "WARN quessel_shell_lib::updater: policy.json is present but unreadable; the org update "
                              "policy was not being enforced, and this refetch replaces it"));
  // Equal to the defaults it is compared with: nothing written, nothing announced.
  EXPECT_FALSE(has_line(lines, "managed update policy updated"));
  // The fetched policy equals the defaults it is compared with, so the broken file is left
  // untouched and no change is logged.
  EXPECT_EQ(kv::testing::read_file(config::policy_json_path()), "{broken");
}

TEST_F(UpdateSession, ChannelAndBaseSpelledSafely) {
  // The trailing slash on the base URL must not double the slash before the managed-policy path.
  enrol(engine.base_url() + "/");
  auto c = fleet::load_update_config(config::update_json_path());
  // A space, a slash and a question mark are percent-encoded both in the policy query and as a
  // path segment of the release URL.
  c.channel = "be ta/x?y";
  ASSERT_TRUE(fleet::save_update_config(c, config::update_json_path()));
  (void)check(true);
  auto seen = paths_requested();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "/agent/policy?channel=be%20ta%2Fx%3Fy");
  EXPECT_EQ(seen[1], "/api/v1/agent/managed-policy");
  EXPECT_EQ(seen[2], "/agent/update/be%20ta%2Fx%3Fy/linux/x86_64/0.8.2");
}

// A plain-http Engine still receives both policy requests. The release endpoint is then refused
// before it is asked, with an error naming the full endpoint for this build's architecture.
TEST_F(UpdateSession, PlainHttpEngineGetsBothPolicyRequestsThenTheRefusal) {
  StandInEngine plain;
  enrol(plain.base_url());
  auto now = await(check_now_command(app));
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error(), "update endpoint " + plain.origin() +
                             "/agent/update/stable/linux/" + fleet::build_arch() + "/0.8.2 "
                             "does not use HTTPS");
  std::vector<std::string> seen;
  for (auto& r : plain.requests()) seen.push_back(r.target);
  EXPECT_EQ(seen, (std::vector<std::string>{"/agent/policy?channel=stable", "/api/v1/agent/managed-policy"}));
}

TEST_F(UpdateSession, CheckNowAnswersNullOrTheFailure) {
  enrol(engine.base_url());
  // A 204 answer means nothing newer: check-now succeeds with null and emits update-none. A 500
  // answer turns into an error with the fixed prefix.
  engine.answer("GET", kReleasePath, Answer(204, ""));
  auto none = await(check_now_command(app));
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["event"], "update-none");

  engine.answer("GET", kReleasePath, Answer(500, ""));
  auto failed = await(check_now_command(app));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("no update endpoint gave a usable answer: ", 0), 0u) << failed.error();
}

// With nothing newer on offer, install-update fails with "No update available", whatever the mode.
TEST_F(UpdateSession, InstallUpdateWithNothingNewer) {
  enrol(engine.base_url());
  set_mode(fleet::UpdateMode::Off);
  engine.answer("GET", kReleasePath, Answer(204, ""));
  auto r = await(install_update_command(app));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No update available");
}

TEST_F(UpdateSession, SettingsCommands) {
  // The settings view on a fresh home shows the defaults. After this call a cohort id of 16
  // lowercase hex digits is stored.
  auto view = get_update_settings_answer();
  ASSERT_TRUE(view);
  EXPECT_EQ(view->dump(), R"({"mode":"automatic","channel":"stable","current_version":"0.8.2","last_check":null,)"
                          R"("managed":false,"mode_locked":false,"channel_locked":false})");
  std::string cohort = fleet::load_update_config(config::update_json_path()).cohort_id;
  EXPECT_EQ(cohort.size(), 16u);
  EXPECT_EQ(cohort.find_first_not_of("0123456789abcdef"), std::string::npos);

  ASSERT_TRUE(set_update_settings_answer("notify", "beta"));
  // A managed policy pinning the stable channel overrides the user's beta in the view and locks
  // the channel. The mode stays unlocked, and the stored config still keeps beta and the same
  // cohort.
  ASSERT_TRUE(fleet::save_managed_policy(
      fleet::ManagedPolicy{.fleet = true, .force_update_mode = {}, .pinned_channel = "stable",
                           .min_version_override = {}},
      config::policy_json_path()));
  view = get_update_settings_answer();
  EXPECT_EQ(view->dump(), R"({"mode":"notify","channel":"stable","current_version":"0.8.2","last_check":null,)"
                          R"("managed":true,"mode_locked":false,"channel_locked":true})");
  auto stored = fleet::load_update_config(config::update_json_path());
  EXPECT_EQ(stored.channel, "beta");
  EXPECT_EQ(stored.cohort_id, cohort);
}

// The update downloads in the data directory.
std::vector<fs::path> download_folders(const fs::path& data_dir) {
  std::vector<fs::path> out;
  // The error_code forms keep a missing or unreadable data directory from throwing: the loop just
  // ends and returns what it found.
  std::error_code ec;
  for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("update-")) out.push_back(it->path());
  }
  return out;
}

// An agent ended during a large download: by SIGKILL it cannot clean up, and the next
// start removes what it left; by SIGTERM it removes its folder itself. While the
// download runs, a sweep (another agent's start, another download) leaves it alone.
TEST_F(UpdateSession, ADownloadCutShortLeavesNoFolderOnceTheAgentStartsAgain) {
  enrol(engine.base_url());
  fs::path inst = home.path() / "large.bin";
  // 16 << 20 bytes is 16 MiB of 'x', enough that the trickled download is still running while the
  // test acts on it.
  std::ofstream(inst, std::ios::binary) << std::string(16 << 20, 'x');
  std::string sig = ft::sign_file(inst, ft::test_secret_key(), "version:0.9.0");
  // 64 KiB every 50 ms: the 16 MiB take about 13 s, far longer than the test waits.
  engine.answer("GET", "/dl/installer",
                Answer(200, kv::testing::read_file(inst)).type("application/octet-stream").trickle(65536, std::chrono::milliseconds(50)));
  nlohmann::json m = {{"version", "0.9.0"}, {"url", engine.origin() + "/dl/installer"}, {"signature", sig}};
  engine.answer("GET", kReleasePath, Answer(200, m.dump()));

  // Each signal gets a fresh child and a scratch directory. The scratch directory's child.err is
  // shown if the download never starts.
  for (int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(::strsignal(signal));
    kv::testing::TempDir scratch;
    pid_t child = testing::spawn_child({{"KV_TEST_CHILD", "update_check"}}, scratch.path);
    ASSERT_GT(child, 0);
    // Under way: the folder exists and the first bytes have arrived.
    std::vector<fs::path> folders;
    auto under_way = [&] {
      folders = download_folders(home.data_dir());
      std::error_code ec;
      return folders.size() == 1 && fs::file_size(folders[0] / "installer", ec) > 0 && !ec;
    };
    // Polls up to 600 times at 50 ms, so about 30 s, for exactly one download folder with a
    // non-empty installer file.
    for (int i = 0; i < 600 && !under_way(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string asked;
    for (auto& p : paths_requested()) asked += p + " ";
    ASSERT_TRUE(under_way()) << "requests: " << asked << kv::testing::read_file(scratch.path / "child.err");
    // A sweep while the download is running removes nothing, and the folder is still there
    // afterwards.
    EXPECT_TRUE(fleet::sweep_update_folders(home.data_dir()).empty());
    EXPECT_TRUE(fs::exists(folders[0]));

    ASSERT_EQ(::kill(child, signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // waitpid reaps the child, and the status must show that it died by the signal that was sent.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    if (signal == SIGKILL) {
      // SIGKILL gives the child no chance to clean up, so the very same folder is still present.
      EXPECT_EQ(download_folders(home.data_dir()), folders);
      // The agent starts again, with nothing new on offer.
      engine.answer("GET", kReleasePath, Answer(204, ""));
      auto release_asks = [&] {
        std::size_t n = 0;
        for (auto& p : paths_requested()) n += p == kReleasePath;
        return n;
      };
      // Counting release requests before the restart lets the test know when the restarted loop's
      // own check has been answered.
      const std::size_t asked_before = release_asks();
      start_update_loop(app);
      // The removal is logged just after it is done: wait for both.
      const std::string removed = "INFO quessel_shell_lib::updater: removed an update download left by an earlier run";
      std::vector<std::string> lines;
      // Polls up to 200 times at 50 ms, so about 10 s, until the folder is gone and the removal
      // line has been logged.
      for (int i = 0; i < 200; ++i) {
        for (std::string& line : testing::CapturedLog::get().take()) lines.push_back(std::move(line));
        if (download_folders(home.data_dir()).empty() && has_line(lines, removed)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      EXPECT_TRUE(has_line(lines, removed));
      // The release is offered again only once this agent's own check has had its
      // answer: offered sooner, this process would download it too and keep a folder.
      for (int i = 0; i < 200 && release_asks() == asked_before; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_GT(release_asks(), asked_before);
      // Restores the real release answer for the SIGTERM round, which needs a download to
      // interrupt.
      engine.answer("GET", kReleasePath, Answer(200, m.dump()));
    }
    // After SIGTERM the child removed its own folder. After SIGKILL the restarted agent removed
    // it.
    EXPECT_TRUE(download_folders(home.data_dir()).empty());
  }
  // Neither download ever finished, so the installer never ran.
  EXPECT_FALSE(installer_ran());
}

// The loop is driven through hooks: check and wait are replaced, and both append to trace. The
// wait after each check follows the floor stored at that moment: below 0.9.0 it is 1800 s (30
// min), and with the unparsable floor "soon" it is 21600 s (6 h).
TEST(UpdateLoop, PeriodFollowsTheFloorAfterEachCheck) {
  testing::TempHome home;
  auto shell = platform::make_headless_shell();
  Runtime runtime{1, 1};
  App app{*shell, runtime};
  UpdatePaths paths = UpdatePaths::standard();
  std::vector<std::string> trace;
  UpdateLoopHooks hooks;
  hooks.paths = paths;
  int checks = 0;
  hooks.check = [&]() -> asio::awaitable<UpdateState> {
    ++checks;
    trace.push_back("check");
    auto c = fleet::load_update_config(paths.update_json);
    // The first check brings a floor, the third an unparsable one.
    if (checks == 1) c.min_version = "0.9.0";
    if (checks == 3) c.min_version = "soon";
    (void)fleet::save_update_config(c, paths.update_json);
    co_return UpdateState{};
  };
  hooks.wait = [&](std::chrono::seconds d) -> asio::awaitable<void> {
    trace.push_back("wait " + std::to_string(d.count()));
    // trace reaches 8 entries on the fourth wait (check, wait four times). The throw ends the loop
    // there, and get() rethrows it.
    if (trace.size() >= 8) throw std::runtime_error("enough");
    co_return;
  };
  auto done = asio::co_spawn(runtime.io(), update_loop(app, hooks), asio::use_future);
  EXPECT_THROW(done.get(), std::runtime_error);
  // Stops the runtime before the locals that the hooks capture by reference go out of scope.
  runtime.stop();
  EXPECT_EQ(trace, (std::vector<std::string>{"check", "wait 1800", "check", "wait 1800", "check", "wait 21600", "check",
                                             "wait 21600"}));
}

}  // namespace
}  // namespace kv::shell
