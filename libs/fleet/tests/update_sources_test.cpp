/*
 * Tests how update sources are derived from the effective settings, the channel and the fallback
 * manifest URL, and how the update client fills URL placeholders. They also test how a release
 * manifest is parsed and how its publication time is formatted. Each update_sources case builds an
 * EffectiveSettings and checks the kind, the ordered endpoints, the policy URL and the
 * managed-policy pair (URL and key). The manifest cases cover the top-level fields, the
 * per-platform override and inputs that must be rejected.
 */
#include "kv/fleet/update_sources.h"

#include <gtest/gtest.h>

#include "kv/fleet/release_manifest.h"
#include "kv/fleet/update_client.h"

namespace kv::fleet {
namespace {

using config::EffectiveSettings;
using config::SettingId;
using config::SettingSource;

const char* const kLatest = "https://updates.example/latest.json";

// Builds settings that the tests treat as enrolled: an Engine URL and a device key "dk_1", both
// marked as coming from the config file, with every other setting left at its default source.
EffectiveSettings enrolled(std::string engine) {
  EffectiveSettings s;
  s.engine_url = std::move(engine);
  s.api_key = "dk_1";
  // Filling first and then overriding lets the two explicit entries win; the sources array is
  // indexed by SettingId cast to size_t.
  s.sources.fill(SettingSource::Default);
  s.sources[static_cast<std::size_t>(SettingId::EngineUrl)] = SettingSource::ConfigFile;
  s.sources[static_cast<std::size_t>(SettingId::ApiKey)] = SettingSource::ConfigFile;
  return s;
}

// Trailing slashes and a trailing "/api/v1" fold into one base, while another path such as
// "/engine" is kept. The managed-policy URL keeps the Engine path, with trailing slashes dropped,
// and appends "/agent/managed-policy".
TEST(UpdateSources, EngineUrlSpellingsGiveOneBase) {
  struct Case {
    const char* engine;
    const char* base;
    const char* managed;
  } cases[] = {
      {"https://o.example/api/v1", "https://o.example", "https://o.example/api/v1/agent/managed-policy"},
      // A trailing "/" names the same Engine.
      {"https://o.example/api/v1/", "https://o.example", "https://o.example/api/v1/agent/managed-policy"},
      {"https://o.example/api/v1//", "https://o.example", "https://o.example/api/v1/agent/managed-policy"},
      {"https://o.example/", "https://o.example", "https://o.example/agent/managed-policy"},
      {"https://o.example//", "https://o.example", "https://o.example/agent/managed-policy"},
      {"https://o.example/engine", "https://o.example/engine", "https://o.example/engine/agent/managed-policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    EXPECT_EQ(update_base(c.engine), c.base);
    UpdateSources s = update_sources(enrolled(c.engine), "stable", kLatest);
    EXPECT_EQ(s.kind, UpdateSources::Kind::Ready);
    // ASSERT rather than EXPECT, so the indexing below never runs on a shorter vector.
    ASSERT_EQ(s.endpoints.size(), 2u);
    // The Engine's per-channel endpoint comes first, with its double-brace placeholders left for
    // fill_placeholders; kLatest is the second and last entry.
    EXPECT_EQ(s.endpoints[0], std::string(c.base) + "/agent/update/stable/{{target}}/{{arch}}/{{current_version}}");
    EXPECT_EQ(s.endpoints[1], kLatest);
    EXPECT_EQ(s.policy_url, std::string(c.base) + "/agent/policy?channel=stable");
    ASSERT_TRUE(s.managed_policy);
    EXPECT_EQ(s.managed_policy->first, c.managed);
    EXPECT_EQ(s.managed_policy->second, "dk_1");
  }
}

// Traced: a space becomes %20, "/" becomes %2F and "?" becomes %3F. "." is encoded as %2E, so
// "../" cannot climb a path, and é becomes its two UTF-8 bytes. Only letters, digits, "_" and "-"
// pass through unchanged, and an empty channel stays empty.
TEST(UpdateSources, ChannelIsPercentEncodedInPathAndQuery) {
  EXPECT_EQ(percent_encode_channel("be ta/x?y"), "be%20ta%2Fx%3Fy");
  EXPECT_EQ(percent_encode_channel("../#a_b-C9.é"), "%2E%2E%2F%23a_b-C9%2E%C3%A9");
  EXPECT_EQ(percent_encode_channel(""), "");
  UpdateSources s = update_sources(enrolled("https://o.example/api/v1/"), "be ta/x?y", kLatest);
  EXPECT_EQ(s.endpoints[0], "https://o.example/agent/update/be%20ta%2Fx%3Fy/{{target}}/{{arch}}/{{current_version}}");
  EXPECT_EQ(s.policy_url, "https://o.example/agent/policy?channel=be%20ta%2Fx%3Fy");
}

// Walks through the NotEnrolled, Ready and Disabled kinds, starting from settings where only the
// Engine URL is set and every source is Default.
TEST(UpdateSources, KindsFromEnrolmentLocksAndTheUpdateSwitch) {
  EffectiveSettings none;
  none.engine_url = "https://default.example/api/v1";
  none.sources.fill(SettingSource::Default);
  EXPECT_EQ(update_sources(none, "stable", kLatest).kind, UpdateSources::Kind::NotEnrolled);
  EXPECT_FALSE(update_sources(none, "stable", kLatest).managed_policy);

  // A device key with the built-in Engine is not an enrolment.
  EffectiveSettings key_only = none;
  key_only.api_key = "dk";
  EXPECT_EQ(update_sources(key_only, "stable", kLatest).kind, UpdateSources::Kind::NotEnrolled);

  // Locked settings and an update server, no key and no token: the update server alone.
  EffectiveSettings managed = none;
  managed.update_url = "https://mirror.example/u/{{target}}";
  managed.sources[static_cast<std::size_t>(SettingId::UpdateUrl)] = SettingSource::Managed;
  // A locked, managed update URL with no key and no token is enough for Ready on its own.
  managed.locked = {SettingId::UpdateUrl};
  UpdateSources m = update_sources(managed, "stable", kLatest);
  EXPECT_EQ(m.kind, UpdateSources::Kind::Ready);
  // Only the mirror is listed: kLatest is not appended here, and there is neither a policy URL nor
  // a managed policy.
  EXPECT_EQ(m.endpoints, std::vector<std::string>{"https://mirror.example/u/{{target}}"});
  EXPECT_FALSE(m.policy_url);
  EXPECT_FALSE(m.managed_policy);

  // ... but with an enrolment token it waits for the enrolment.
  managed.enrolment_token = "tok";
  EXPECT_EQ(update_sources(managed, "stable", kLatest).kind, UpdateSources::Kind::NotEnrolled);

  // An enrolled device with the updater switched off yields no endpoints and no policy URL, yet it
  // still keeps the managed-policy pair.
  EffectiveSettings off = enrolled("https://o.example/api/v1");
  off.updater_enabled = false;
  UpdateSources d = update_sources(off, "stable", kLatest);
  EXPECT_EQ(d.kind, UpdateSources::Kind::Disabled);
  EXPECT_TRUE(d.endpoints.empty());
  EXPECT_FALSE(d.policy_url);
  EXPECT_TRUE(d.managed_policy);  // the organisation's policy is still fetched
}

// All three placeholders are replaced wherever they appear in the template.
TEST(UpdateClient, PlaceholdersLiteralAndPercentEncodedInEitherCase) {
  EXPECT_EQ(fill_placeholders("https://o/u/{{target}}/{{arch}}/{{current_version}}", "linux", "x86_64", "0.8.2"),
            "https://o/u/linux/x86_64/0.8.2");
  // The percent-encoded braces %7B and %7D match in either letter case, even when mixed inside one
  // placeholder, and the query string survives.
  EXPECT_EQ(fill_placeholders("https://o/u/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/%7B%7bcurrent_version%7d%7D?x=1",
                              "linux", "x86_64", "0.8.2"),
            "https://o/u/linux/x86_64/0.8.2?x=1");
  // A URL without placeholders comes back unchanged.
  EXPECT_EQ(fill_placeholders("https://o/latest.json", "linux", "x86_64", "0.8.2"), "https://o/latest.json");
}

// The display form has an unpadded hour and a fraction with trailing zeros dropped, but at least
// ".0". The offset is written with seconds. Impossible dates, a missing offset, hour 24 and
// non-timestamps all give nullopt.
TEST(ReleaseManifest, PublicationTimeDisplayForm) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"2025-01-02T03:04:05Z", "2025-01-02 3:04:05.0 +00:00:00"},
      {"2025-01-02T13:04:05.250Z", "2025-01-02 13:04:05.25 +00:00:00"},
      {"2025-01-02T00:00:00.000000001+05:30", "2025-01-02 0:00:00.000000001 +05:30:00"},
      {"2024-02-29T23:59:59-08:00", "2024-02-29 23:59:59.0 -08:00:00"},
      {"2025-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2025-01-02 03:04:05", std::nullopt},   // no offset
      {"2025-01-02T24:00:00Z", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_pub_date(c.in), c.out);
  }
}

// The release manifest is parsed for the platform key "linux-x86_64", with pub_date converted to
// the display form.
TEST(ReleaseManifest, DownloadAtTheTopOrForThisPlatform) {
  auto top = parse_release_manifest(
      R"({"version":"0.9.0","notes":"n","pub_date":"2025-01-02T03:04:05Z","url":"https://d/top","signature":"S"})",
      "linux-x86_64");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->version, "0.9.0");
  EXPECT_EQ(top->notes, "n");
  EXPECT_EQ(top->pub_date, "2025-01-02 3:04:05.0 +00:00:00");
  EXPECT_EQ(top->url, "https://d/top");

  // A matching "platforms" entry replaces the top-level url and signature. A null notes value and
  // an unparseable pub_date become empty optionals rather than failing the whole parse.
  auto nested = parse_release_manifest(
      R"({"version":"0.9.0","notes":null,"pub_date":"soon","url":"https://d/top","signature":"T",
          "platforms":{"windows-x86_64":{"url":"https://d/win","signature":"W"},
                       "linux-x86_64":{"url":"https://d/linux","signature":"L"}}})",
      "linux-x86_64");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->url, "https://d/linux");
  EXPECT_EQ(nested->signature, "L");
  EXPECT_FALSE(nested->notes);
  EXPECT_FALSE(nested->pub_date);

  // A manifest without an entry for this platform still parses, but its url is empty.
  auto other_platform = parse_release_manifest(
      R"({"version":"0.9.0","platforms":{"windows-x86_64":{"url":"https://d/win","signature":"W"}}})", "linux-x86_64");
  ASSERT_TRUE(other_platform);
  EXPECT_TRUE(other_platform->url.empty());

  // These are rejected: empty text, a non-object, a version "v1", a numeric version, a missing
  // version and a duplicated key.
  for (const char* bad : {"", "[]", R"({"version":"v1"})", R"({"version":1})", R"({"notes":"x"})",
                          R"({"version":"0.9.0","version":"0.9.1"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_release_manifest(bad, "linux-x86_64"));
  }
}

}  // namespace
}  // namespace kv::fleet
