/*
 * Tests the update files: lenient version parsing, choosing a minimum version from the user config
 * and a fleet policy, strict JSON readers that fall back to defaults, exact writers, cohort ids,
 * and a file lock that keeps load-modify-save cycles on update.json from losing changes across
 * threads and processes. Loaders never fail outward: a missing, oversized, special or invalid file
 * reads as defaults, or as a PolicyFile kind for the policy.
 */
#include "kv/fleet/update_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>
#include <chrono>
#include <sys/stat.h>

#include "kv/config/file_lock.h"
#include "kv/config/paths.h"
#include "kv/testing/forked_child.h"
#include "kv/testing/temp_dir.h"

namespace kv::fleet {
namespace {

struct TempHome : kv::testing::TempHome {
  // Creates parent folders first, so tests can write into nested paths that do not exist yet.
  void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// Surrounding whitespace, including the Unicode spaces, is trimmed. Missing parts read as 0, and
// pre-release, build and fourth parts are dropped. Leading zeros are allowed, and a part must fit
// 64 bits: UINT64_MAX parses, one more does not. A sign, a "v", an empty part or trailing letters
// refuse the whole text.
TEST(ParseVersion, Table) {
  struct Case {
    const char* text;
    std::optional<Version> want;
  } cases[] = {
      {" 0.8.2\n", Version{0, 8, 2}},
      {"0.8", Version{0, 8, 0}},
      {"1", Version{1, 0, 0}},
      {"1.0.0-rc.1", Version{1, 0, 0}},
      {"1.2.3+build", Version{1, 2, 3}},
      {"1.2.3-beta.4", Version{1, 2, 3}},
      {"1.2.3.4", Version{1, 2, 3}},
      {"01.002", Version{1, 2, 0}},
      {"\xe2\x80\x83" "2.0\xc2\xa0", Version{2, 0, 0}},  // em space and no-break space
      {"18446744073709551615", Version{UINT64_MAX, 0, 0}},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"-1.0", std::nullopt},
      {"+1", std::nullopt},
      {"v1.2", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.", std::nullopt},
      {"1.2a", std::nullopt},
      {"abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.want) << "[" << c.text << "]";
}

// With a fleet policy, a parsable override wins only if it is higher; on a tie the config's own
// text is kept, as with "1.2" against "1.2.0". An unparsable override is ignored when the config
// has a minimum but passed through as-is when it has none. A non-fleet policy is ignored.
TEST(EffectiveMinVersion, Table) {
  auto cfg = [](std::optional<std::string> v) {
    UpdateConfig c;
    c.min_version = std::move(v);
    return c;
  };
  auto pol = [](bool fleet, std::optional<std::string> v) {
    ManagedPolicy p;
    p.fleet = fleet;
    p.min_version_override = std::move(v);
    return std::optional<ManagedPolicy>(p);
  };
  using S = std::optional<std::string>;
  EXPECT_EQ(effective_min_version(cfg("0.9.0"), pol(true, "0.10.0")), S("0.10.0"));
  EXPECT_EQ(effective_min_version(cfg("0.9.0"), pol(true, "0.9")), S("0.9.0"));
  EXPECT_EQ(effective_min_version(cfg("1.2"), pol(true, "1.2.0")), S("1.2"));
  EXPECT_EQ(effective_min_version(cfg("0.9.0"), pol(true, "letters")), S("0.9.0"));
  EXPECT_EQ(effective_min_version(cfg("0.9.0"), pol(false, "9.9.9")), S("0.9.0"));
  EXPECT_EQ(effective_min_version(cfg(std::nullopt), pol(true, "letters")), S("letters"));
  EXPECT_EQ(effective_min_version(cfg(std::nullopt), pol(false, "1.0")), std::nullopt);
  EXPECT_EQ(effective_min_version(cfg(std::nullopt), std::nullopt), std::nullopt);
  EXPECT_EQ(effective_min_version(cfg("0.9"), std::nullopt), S("0.9"));
  // An unparsable floor never holds the running version back.
  EXPECT_FALSE(below_floor("0.8.2", S("letters")));
}

// The running version is 0.8.2. "0.8.2-hotfix" parses to 0.8.2, so it is not above it, while "0.8"
// reads as 0.8.0, which is below it.
TEST(BelowFloor, Table) {
  const std::pair<const char*, bool> cases[] = {{"0.8.3", true},  {"0.8.2", false}, {"0.8.2-hotfix", false},
                                                {"0.9", true},    {"1", true},      {"0.8", false},
                                                {"nope", false}};
  for (auto [floor, want] : cases) EXPECT_EQ(below_floor(running_version(), std::string(floor)), want) << floor;
  EXPECT_FALSE(below_floor(running_version(), std::nullopt));
  EXPECT_STREQ(running_version(), "0.8.2");
}

TEST(UpdateConfigFile, ReaderTable) {
  UpdateConfig beta;
  beta.channel = "beta";
  // Field order is mode, channel, cohort_id, last_check, min_version, matching the JSON on the
  // third case.
  UpdateConfig full{UpdateMode::Notify, "x", "00ab", 17, "1.0"};
  // Unknown keys are ignored, but a bad known key refuses the whole file. Mode must be lower-case
  // and non-null, and last_check an integer from 0 to UINT64_MAX or null. Duplicate keys, trailing
  // text, a non-object and truncation are refused.
  const std::pair<const char*, std::optional<UpdateConfig>> cases[] = {
      {R"({"channel":"beta"})", beta},
      {R"({"channel":"beta","unknown":[1,{}]})", beta},
      {R"({"mode":"notify","channel":"x","cohort_id":"00ab","last_check":17,"min_version":"1.0"})", full},
      {R"({"last_check":null,"min_version":null})", UpdateConfig{}},
      {R"({"mode":"Automatic"})", std::nullopt},
      {R"({"mode":null})", std::nullopt},
      {R"({"channel":null})", std::nullopt},
      {R"({"last_check":-1})", std::nullopt},
      {R"({"last_check":1.5})", std::nullopt},
      {R"({"last_check":18446744073709551616})", std::nullopt},
      {R"({"channel":"a","channel":"b"})", std::nullopt},
      {R"({"channel":"beta"} x)", std::nullopt},
      {R"([])", std::nullopt},
      {R"({"channel":"beta")", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_update_config(text), want) << text;
}

TEST(UpdateConfigFile, WritingFormIsExactAndRoundTrips) {
  UpdateConfig c;
  c.cohort_id = "0123456789abcdef";
  // Fixed key order, two-space indent and no trailing newline; an empty config writes automatic
  // and stable as its defaults.
  EXPECT_EQ(serialize_update_config(c),
            "{\n  \"mode\": \"automatic\",\n  \"channel\": \"stable\",\n  \"cohort_id\": \"0123456789abcdef\",\n"
            "  \"last_check\": null,\n  \"min_version\": null\n}");
  UpdateConfig d{UpdateMode::Off, "be\"ta", "", 42, "0.9.0"};
  // An embedded quote survives the write-then-read round trip.
  EXPECT_EQ(parse_update_config(serialize_update_config(d)), d);
  ManagedPolicy p{true, UpdateMode::Notify, std::nullopt, "1.0"};
  EXPECT_EQ(serialize_managed_policy(p),
            "{\n  \"fleet\": true,\n  \"force_update_mode\": \"notify\",\n  \"pinned_channel\": null,\n"
            "  \"min_version_override\": \"1.0\"\n}");
  EXPECT_EQ(parse_managed_policy(serialize_managed_policy(p)), p);
}

TEST(UpdateConfigFile, MissingOrInvalidReadsAsDefaultsAndSaveCreatesTheFolder) {
  TempHome home;
  fs::path path = home.path / "deep" / "update.json";
  EXPECT_EQ(load_update_config(path), UpdateConfig{});
  home.write(path, R"({"mode":"sometimes"})");
  EXPECT_EQ(load_update_config(path), UpdateConfig{});
  // Removing the folder checks that save creates it again.
  fs::remove_all(home.path / "deep");
  UpdateConfig c;
  c.min_version = "0.9.0";
  ASSERT_TRUE(save_update_config(c, path).ok());
  EXPECT_EQ(load_update_config(path), c);
  // No temporary file starting "update.json.tmp" is left beside the saved file.
  EXPECT_EQ(kv::testing::names_starting_with(path.parent_path(), "update.json.tmp"), std::vector<std::string>{});
}

// A 300 MB update.json once cost every `state` seconds and its size in memory: past the
// size limit it is the defaults, without being read.
TEST(UpdateConfigFile, AHugeFileOrAFifoIsTheDefaultsAtOnce) {
  TempHome home;
  fs::path path = home.path / "update.json";
  home.write(path, R"({"channel":"beta"})");
  ASSERT_NE(load_update_config(path), UpdateConfig{});
  // 300 << 20 is 300 MiB; the 500 ms bound below shows the size is checked before anything is
  // read.
  fs::resize_file(path, 300u << 20);  // sparse: nothing is written
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(load_update_config(path), UpdateConfig{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  fs::remove(path);
  // Reading a FIFO with no writer would wait, so both loaders must refuse it without reading; the
  // policy loader reports Unreadable.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(load_update_config(path), UpdateConfig{});
  EXPECT_EQ(load_managed_policy(path).kind, PolicyFile::Kind::Unreadable);
}

TEST(ManagedPolicyFile, MissingUnreadableOrLoaded) {
  TempHome home;
  fs::path path = home.path / "policy.json";
  EXPECT_EQ(load_managed_policy(path).kind, PolicyFile::Kind::Missing);
  // A truncated file is Unreadable, not Missing, and as_optional gives nothing for it.
  home.write(path, R"({"fleet": true, "min_ver)");
  EXPECT_EQ(load_managed_policy(path).kind, PolicyFile::Kind::Unreadable);
  EXPECT_FALSE(load_managed_policy(path).as_optional());
  home.write(path, "{}");
  auto loaded = load_managed_policy(path);
  EXPECT_EQ(loaded.kind, PolicyFile::Kind::Loaded);
  // An empty object loads as the default policy.
  EXPECT_EQ(loaded.policy, ManagedPolicy{});
  home.write(path, R"({"fleet":"yes"})");
  EXPECT_EQ(load_managed_policy(path).kind, PolicyFile::Kind::Unreadable);
  ManagedPolicy p{true, std::nullopt, "beta", "2.0"};
  ASSERT_TRUE(save_managed_policy(p, path).ok());
  EXPECT_EQ(load_managed_policy(path).policy, p);
  // parse_policy reads only min_version and ignores other keys, but refuses a number in its place.
  EXPECT_EQ(parse_policy(R"({"min_version":"0.9","other":1})"), Policy{"0.9"});
  EXPECT_EQ(parse_policy(R"({"min_version":5})"), std::nullopt);
}

TEST(CachedEntitlementFile, ReaderTable) {
  // A single out-of-range field (a negative seat count or one of 2^32) makes the whole entitlement
  // the default, while an unknown key like "own" is ignored.
  const std::pair<const char*, CachedEntitlement> cases[] = {
      {R"({"seats":3,"own":true})", CachedEntitlement{std::nullopt, 3, std::nullopt, std::nullopt, std::nullopt}},
      {R"({"seats":-1,"mode":"redact_only"})", CachedEntitlement{}},
      {R"({"seats":4294967296})", CachedEntitlement{}},
      {R"({"mode":"redact_only","seats":1,"scans_used":5,"scan_allowance":100,"as_of":"2026-12-01"})",
       CachedEntitlement{"redact_only", 1, 5, 100, "2026-12-01"}},
  };
  TempHome home;
  fs::path path = home.path / "entitlement.json";
  EXPECT_EQ(load_cached_entitlement(path), CachedEntitlement{});
  for (const auto& [text, want] : cases) {
    home.write(path, text);
    EXPECT_EQ(load_cached_entitlement(path), want) << text;
  }
}

TEST(CohortId, SixteenHexDigitsFromTimeAndPid) {
  std::regex hex("^[0-9a-f]{16}$");
  // The id depends only on the time and pid given: the same pair gives the same id, and a change
  // of one in either gives another.
  std::string a = cohort_id_from(1'700'000'000'000'000'000ull, 1234);
  EXPECT_TRUE(std::regex_match(a, hex)) << a;
  EXPECT_EQ(a, cohort_id_from(1'700'000'000'000'000'000ull, 1234));
  EXPECT_NE(a, cohort_id_from(1'700'000'000'000'000'001ull, 1234));
  EXPECT_NE(a, cohort_id_from(1'700'000'000'000'000'000ull, 1235));
  EXPECT_TRUE(std::regex_match(cohort_id_from(0, 0), hex));
}

TEST(CohortId, GeneratedOnceAndKept) {
  TempHome home;
  fs::path path = config::update_json_path();
  // With no file yet, the first call makes an id and saves it; later calls return that saved id.
  std::string id = load_cohort_id(path);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(load_update_config(path).cohort_id, id);
  EXPECT_EQ(load_cohort_id(path), id);
  UpdateConfig c = load_update_config(path);
  EXPECT_EQ(ensure_cohort_id(c), id);
  // An invalid file loses it: the next call makes a new one.
  home.write(path, "{");
  // The invalid file reads as defaults without an id, so a new one is made and saved.
  std::string again = load_cohort_id(path);
  EXPECT_EQ(again.size(), 16u);
  EXPECT_EQ(load_update_config(path).cohort_id, again);
}

// The agent's update task and quessel-invoke runs (each with threads of its own) change
// update.json at once: each change is kept.
TEST(UpdateFilesLock, SerialisesLoadModifySaveAcrossThreadsAndProcesses) {
  // 4 processes × 4 threads × 10 changes give 160 increments, and any lost update leaves
  // last_check below 160.
  constexpr int kProcesses = 4, kThreads = 4, kChanges = 10;
  TempHome home;
  fs::path path = home.path / "update.json";
  std::vector<std::unique_ptr<kv::testing::ForkedChild>> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(std::make_unique<kv::testing::ForkedChild>([&]() -> int {
      std::atomic<int> failed{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
          for (int k = 0; k < kChanges; ++k) {
            // The lock lives until the end of the loop body, so it covers both the load and the
            // save.
            auto lock = config::lock_file_for_update(path);
            UpdateConfig c = load_update_config(path);
            c.last_check = c.last_check.value_or(0) + 1;
            if (!save_update_config(c, path).ok()) ++failed;
          }
        });
      }
      for (auto& t : threads) t.join();
      // The child's exit status is its count of failed saves, which the parent requires to be 0.
      return failed.load();
    }));
  }
  for (auto& child : children) {
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  EXPECT_EQ(load_update_config(path).last_check, static_cast<std::uint64_t>(kProcesses * kThreads * kChanges));
}

}  // namespace
}  // namespace kv::fleet
