#include "kv/config/settings.h"

#include <gtest/gtest.h>

// Designated initialisers name only the members a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <stdlib.h>

#include "kv/config/paths.h"
#include "kv/testing/temp_dir.h"

namespace kv::config {
namespace {

using S = SettingSource;
using Id = SettingId;
const std::string kDefaultEngine(DEFAULT_ENGINE_URL);
const std::string kDefaultDashboard(DEFAULT_DASHBOARD_URL);

TEST(Settings, BuildDefaultsHaveTheirForms) {
  EXPECT_EQ(split_url_scheme(DEFAULT_ENGINE_URL)->first, "https");
  EXPECT_TRUE(kDefaultEngine.ends_with("/api/v1"));
  EXPECT_EQ(split_url_scheme(DEFAULT_DASHBOARD_URL)->first, "https");
}

TEST(Settings, NothingConfiguredGivesTheDefaults) {
  EffectiveSettings s = resolve_settings(ManagedConfiguration{}, Config{});
  EXPECT_EQ(s.engine_url, kDefaultEngine);
  EXPECT_EQ(s.dashboard_url, kDefaultDashboard);
  EXPECT_FALSE(s.api_key);
  EXPECT_FALSE(s.enrolment_token);
  EXPECT_FALSE(s.update_url);
  EXPECT_TRUE(s.updater_enabled);
  EXPECT_FALSE(s.custom_engine);
  EXPECT_EQ(s.disclosure, DisclosureMode::Masked);
  EXPECT_FALSE(s.hold_when_unreachable);
  EXPECT_EQ(s.triage, TriageMode::Off);
  for (S src : s.sources) EXPECT_EQ(src, S::Default);
  EXPECT_TRUE(s.locked.empty());
}

// The Engine URL from config.json decides custom, dashboard and the default disclosure.
TEST(Settings, EngineUrlFromConfigFile) {
  struct Case {
    std::optional<std::string> base_url;
    std::optional<std::string> dashboard_url;
    bool custom;
    std::string dashboard;
    DisclosureMode disclosure;
    TriageMode triage;
  } cases[] = {
      {"http://localhost:8000/api/v1", {}, false, "http://localhost:3001", DisclosureMode::Masked, TriageMode::Off},
      {"https://engine.corp.example/api/v1", {}, true, "https://engine.corp.example", DisclosureMode::MetadataOnly,
       TriageMode::Local},
      {url_origin(DEFAULT_ENGINE_URL).value() + "/other/path", {}, false, kDefaultDashboard, DisclosureMode::Masked,
       TriageMode::Off},
      {"http://[::1]:9000", {}, false, "http://localhost:3001", DisclosureMode::Masked, TriageMode::Off},
      {"http://LOCALHOST:9000", {}, true, "http://LOCALHOST:9000", DisclosureMode::MetadataOnly, TriageMode::Local},
      // User information makes the Engine custom and never reaches the dashboard.
      {"http://admin:s3cr3t@127.0.0.1:8000/api/v1", {}, true, "http://127.0.0.1:8000", DisclosureMode::MetadataOnly,
       TriageMode::Local},
      {"https://user@" + url_origin(DEFAULT_ENGINE_URL)->substr(8) + "/api/v1", {}, true,
       url_origin(DEFAULT_ENGINE_URL).value(), DisclosureMode::MetadataOnly, TriageMode::Local},
      {"localhost:9000", {}, true, kDefaultDashboard, DisclosureMode::MetadataOnly, TriageMode::Local},
      {"", {}, true, kDefaultDashboard, DisclosureMode::MetadataOnly, TriageMode::Local},
      {"https://engine.corp.example/api/v1", "https://dash.corp.example///", true, "https://dash.corp.example",
       DisclosureMode::MetadataOnly, TriageMode::Local},
      {"https://engine.corp.example/api/v1", " \t ", true, "https://engine.corp.example",
       DisclosureMode::MetadataOnly, TriageMode::Local},
      {"https://engine.corp.example/api/v1", "///", true, "", DisclosureMode::MetadataOnly, TriageMode::Local},
      {{}, " https://dash.corp.example/ ", false, "https://dash.corp.example", DisclosureMode::Masked,
       TriageMode::Off},
  };
  for (auto& c : cases) {
    Config config{.base_url = c.base_url, .api_key = {}, .dashboard_url = c.dashboard_url};
    EffectiveSettings s = resolve_settings(ManagedConfiguration{}, config);
    std::string what = c.base_url.value_or("(none)") + " / " + c.dashboard_url.value_or("(none)");
    EXPECT_EQ(s.engine_url, c.base_url.value_or(kDefaultEngine)) << what;
    EXPECT_EQ(s.source(Id::EngineUrl), c.base_url ? S::ConfigFile : S::Default) << what;
    EXPECT_EQ(s.custom_engine, c.custom) << what;
    EXPECT_EQ(s.dashboard_url, c.dashboard) << what;
    EXPECT_EQ(s.source(Id::DashboardUrl), c.dashboard_url ? S::ConfigFile : S::Default) << what;
    EXPECT_EQ(s.disclosure, c.disclosure) << what;
    EXPECT_EQ(s.triage, c.triage) << what;
    EXPECT_TRUE(s.locked.empty()) << what;
  }
}

TEST(Settings, ManagedEngineUrlLocksTheDashboardAndIgnoresTheFilesOne) {
  ManagedConfiguration m{.engine_url = "https://e.corp.example/api/v1"};
  Config c{.base_url = "http://localhost:8000", .api_key = "", .dashboard_url = "https://dash.mine.example"};
  EffectiveSettings s = resolve_settings(m, c);
  EXPECT_EQ(s.engine_url, "https://e.corp.example/api/v1");
  EXPECT_EQ(s.dashboard_url, "https://e.corp.example");
  EXPECT_EQ(s.locked, (std::vector<Id>{Id::EngineUrl, Id::DashboardUrl}));
  // An empty device key still counts as one.
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.source(Id::ApiKey), S::ConfigFile);
}

TEST(Settings, UpdaterEnabledAndOnEngineUnreachable) {
  struct Case {
    std::optional<std::string> value;
    bool updater;
    bool hold;
  } cases[] = {
      {"Yes ", true, false}, {"1", true, false},     {"on", true, false},   {"TRUE", true, false},
      {"enabled", false, false}, {"0", false, false}, {"2", false, false},  {"off", false, false},
      {"HOLD", false, true}, {" hold ", false, true}, {"block", false, false}, {"allow", false, false},
  };
  for (auto& c : cases) {
    EffectiveSettings s =
        resolve_settings(ManagedConfiguration{.updater_enabled = c.value, .on_engine_unreachable = c.value}, Config{});
    EXPECT_EQ(s.updater_enabled, c.updater) << *c.value;
    EXPECT_EQ(s.hold_when_unreachable, c.hold) << *c.value;
    EXPECT_EQ(s.locked, (std::vector<Id>{Id::UpdaterEnabled, Id::OnEngineUnreachable})) << *c.value;
  }
}

TEST(Settings, DisclosureDecidesTriageAndItsLock) {
  const Config custom{.base_url = "https://engine.corp.example/api/v1", .api_key = {}, .dashboard_url = {}};
  struct Case {
    const char* what;
    std::optional<std::string> disclosure;
    std::optional<std::string> triage;
    Config config;
    DisclosureMode want_disclosure;
    TriageMode want_triage;
    std::vector<Id> locked;
  } cases[] = {
      {"spelled with a hyphen", "Metadata-Only", {}, {}, DisclosureMode::MetadataOnly, TriageMode::Local,
       {Id::TriageSetting, Id::Disclosure}},
      {"invalid counts as metadata only", "full", "escalate", {}, DisclosureMode::MetadataOnly, TriageMode::Local,
       {Id::TriageSetting, Id::Disclosure}},
      {"masked with local-only", "masked", "Local-Only", {}, DisclosureMode::Masked, TriageMode::Local,
       {Id::TriageSetting, Id::Disclosure}},
      {"masked with hybrid", "masked", "hybrid", {}, DisclosureMode::Masked, TriageMode::Escalate,
       {Id::TriageSetting, Id::Disclosure}},
      {"masked alone", "MASKED", {}, {}, DisclosureMode::Masked, TriageMode::Off, {Id::Disclosure}},
      {"custom Engine forces local, unlocked", {}, "escalate", custom, DisclosureMode::MetadataOnly, TriageMode::Local,
       {}},
      {"default Engine keeps managed triage", {}, "escalate", {}, DisclosureMode::Masked, TriageMode::Escalate,
       {Id::TriageSetting}},
      {"unrecognised triage is off", {}, "aggressive", {}, DisclosureMode::Masked, TriageMode::Off,
       {Id::TriageSetting}},
  };
  for (auto& c : cases) {
    EffectiveSettings s =
        resolve_settings(ManagedConfiguration{.disclosure = c.disclosure, .triage_setting = c.triage}, c.config);
    EXPECT_EQ(s.disclosure, c.want_disclosure) << c.what;
    EXPECT_EQ(s.triage, c.want_triage) << c.what;
    EXPECT_EQ(s.locked, c.locked) << c.what;
  }
}

TEST(Settings, LockListFollowsIdOrder) {
  ManagedConfiguration m{.engine_url = "https://e.corp.example/api/v1",
                         .enrolment_token = "tok",
                         .updater_enabled = "0",
                         .update_url = "https://updates.corp.example",
                         .disclosure = "masked",
                         .on_engine_unreachable = "hold",
                         .triage_setting = "local"};
  EffectiveSettings s = resolve_settings(m, Config{.base_url = {}, .api_key = "key", .dashboard_url = {}});
  EXPECT_EQ(s.locked, (std::vector<Id>{Id::EngineUrl, Id::DashboardUrl, Id::TriageSetting, Id::EnrolmentToken,
                                       Id::UpdaterEnabled, Id::UpdateUrl, Id::Disclosure, Id::OnEngineUnreachable}));
  EXPECT_EQ(s.source(Id::ApiKey), S::ConfigFile);
  EXPECT_FALSE(s.is_locked(Id::ApiKey));
  EXPECT_EQ(s.update_url, "https://updates.corp.example");
}

TEST(Settings, ManagedEnrolmentCredentials) {
  EXPECT_FALSE(managed_enrolment_credentials(resolve_settings(ManagedConfiguration{}, Config{})));
  auto from_default = managed_enrolment_credentials(
      resolve_settings(ManagedConfiguration{.enrolment_token = "tok"}, Config{}));
  ASSERT_TRUE(from_default);
  EXPECT_EQ(*from_default, std::make_pair(kDefaultEngine, std::string("tok")));
  auto from_file = managed_enrolment_credentials(resolve_settings(
      ManagedConfiguration{.enrolment_token = "tok"}, Config{.base_url = "https://x.example", .api_key = {}, .dashboard_url = {}}));
  EXPECT_EQ(from_file->first, "https://x.example");
}

TEST(Settings, ParseDisclosureAndTriage) {
  struct D {
    std::string in;
    std::optional<DisclosureMode> out;
  } disclosures[] = {
      {"masked", DisclosureMode::Masked},           {" Masked\u00A0", DisclosureMode::Masked},
      {"metadata_only", DisclosureMode::MetadataOnly}, {"METADATA-ONLY", DisclosureMode::MetadataOnly},
      {"MetadataOnly", DisclosureMode::MetadataOnly},  {"metadata only", std::nullopt},
      {"", std::nullopt},                            {"full", std::nullopt},
  };
  for (auto& d : disclosures) EXPECT_EQ(parse_disclosure(d.in), d.out) << d.in;
  struct T {
    std::string in;
    TriageMode out;
  } triages[] = {
      {"local", TriageMode::Local},       {"LocalOnly", TriageMode::Local},    {" local_only ", TriageMode::Local},
      {"LOCAL-ONLY", TriageMode::Local},  {"escalate", TriageMode::Escalate}, {"Hybrid", TriageMode::Escalate},
      {"off", TriageMode::Off},           {"", TriageMode::Off},              {"locale", TriageMode::Off},
      // Full-width letters lower-case to full-width ones, never to ASCII.
      {"\xEF\xBC\xAC\xEF\xBC\xAF\xEF\xBC\xA3\xEF\xBC\xA1\xEF\xBC\xAC", TriageMode::Off},
      {"HYBR\xC4\xB0" "D", TriageMode::Off},
  };
  for (auto& t : triages) EXPECT_EQ(parse_triage(t.in), t.out) << t.in;
}

TEST(Settings, UrlHelpers) {
  EXPECT_EQ(split_url_scheme("https://a/b://c"), std::make_pair(std::string("https"), std::string("a/b://c")));
  EXPECT_FALSE(split_url_scheme("localhost:9000"));
  struct O {
    std::string in;
    std::optional<std::string> out;
  } origins[] = {
      {"https://Engine.Example:443/api/v1", "https://Engine.Example:443"},
      {"http://u:p@h/x", "http://u:p@h"},
      {"https://h", "https://h"},
      {"://h/x", std::nullopt},
      {"https:///x", std::nullopt},
      {"h/x", std::nullopt},
  };
  for (auto& o : origins) EXPECT_EQ(url_origin(o.in), o.out) << o.in;
  struct L {
    std::string in;
    bool loopback;
    bool custom;
  } loops[] = {
      {"http://localhost", true, false},       {"http://127.0.0.1:8000/api", true, false},
      {"http://[::1]:9000", true, false},      {"http://[::1]", true, false},
      {"http://LOCALHOST:9000", false, true},  {"http://127.0.0.2", false, true},
      {"http://me@localhost", false, true},    {"http://localhost.evil.example", false, true},
      {"localhost:9000", false, true},         {"http://localhost:8000?x=@y", true, false},
      {kDefaultEngine, false, false},
  };
  for (auto& l : loops) {
    EXPECT_EQ(is_loopback_url(l.in), l.loopback) << l.in;
    EXPECT_EQ(is_custom_engine(l.in), l.custom) << l.in;
  }
  EXPECT_TRUE(is_default_engine_origin(kDefaultEngine));
  EXPECT_FALSE(is_default_engine_origin("localhost"));
  struct U {
    std::string in, out;
  } users[] = {
      {"https://admin:s3cr3t@e.corp.example/api/v1", "https://e.corp.example/api/v1"},
      {"https://a@b@e.corp.example", "https://e.corp.example"},
      {"https://e.corp.example/x@y", "https://e.corp.example/x@y"},
      {"https://e.corp.example?u=a@b", "https://e.corp.example?u=a@b"},
      {"no-scheme@host", "no-scheme@host"},
  };
  for (auto& u : users) EXPECT_EQ(without_user_info(u.in), u.out) << u.in;
}

// The settings and the HTTP requests had loopback tests of their own that answered
// differently; the one kept reads the URL with libcurl, as a request does, and keeps the
// settings' answers where the Engine's class (custom or not, and so the deployment the
// fleet is told and the dashboard) depends on them. Before: settings / requests.
TEST(Settings, OneLoopbackTestForSettingsAndRequests) {
  struct Case {
    std::string url;
    bool loopback;
  } cases[] = {
      {"http://LOCALHOST:9000", false},               // false / true: case counts
      {"http://LocalHost/", false},                   // false / true
      {"http://127.0.0.2/", false},                   // false / true: 127.0.0.1 only
      {"http://me@localhost/", false},                // false / true: user information
      {"http://u:p@127.0.0.1:8000/", false},          // false / true
      {"http://127.0.0.1:80\\@evil.example/", false},  // true / false: the host is evil.example
      {"http://127.0.0.1:x@evil.example/", false},    // true / false
      {" http://localhost/", false},                  // true / false: libcurl refuses the space
      {"http://localhost/ ", false},                  // true / false
      {"http://127.1/", true},                        // false / true: libcurl writes 127.0.0.1
      {"http://2130706433/", true},                   // false / true
      {"http://[0:0:0:0:0:0:0:1]/", true},            // false / true: libcurl writes [::1]
      {"http://localhost?x", true},                   // false / true: the query is not the host
      {"http://localhost#f", true},                   // false / true
      // Where both agreed.
      {"HTTP://localhost/", true},
      {"http://[::1]:9000", true},
      {"http://127.0.0.1@evil.example/", false},
      {"http://[::ffff:127.0.0.1]/", false},
      {"http://0.0.0.0/", false},
      {"http://localhost./", false},
      {"http://127.0.0.1./", false},
      {"localhost:9000", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback_url(c.url), c.loopback) << c.url;
}

TEST(Settings, ResolveReadsConfigJsonAfresh) {
  kv::testing::TempHome home;
  EXPECT_EQ(resolve_settings(ManagedConfiguration{}).engine_url, kDefaultEngine);
  ASSERT_TRUE(save_config(Config{.base_url = "https://engine.corp.example/api/v1", .api_key = "k", .dashboard_url = {}},
                          config_json_path()));
  EffectiveSettings s = resolve_settings(ManagedConfiguration{});
  EXPECT_EQ(s.engine_url, "https://engine.corp.example/api/v1");
  EXPECT_EQ(s.api_key, "k");
}

}  // namespace
}  // namespace kv::config
