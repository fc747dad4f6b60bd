// The self-update client against the stand-in Engine over TLS, with releases signed at
// test time by the minisign tool.
#include "kv/fleet/update_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "kv/fleet/minisign.h"
#include "kv/fleet/testing/release_signing.h"
#include "kv/fleet/testing/stand_in_engine.h"
#include "kv/testing/scoped_env.h"
#include "kv/testing/temp_dir.h"

namespace kv::fleet {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::StandInEngine;
using namespace std::chrono_literals;

// ---- minisign ----

struct Signed : ::testing::Test {
  kv::testing::TempDir dir;
  fs::path file = dir.path / "release.bin";
  // The dereference needs the test public key to parse; MalformedKeysAndSignatures checks that it
  // does.
  minisign::PublicKey key = *minisign::parse_public_key(testing::test_public_key());

  // Runs before each test, so every signature in these tests covers exactly these bytes.
  void SetUp() override { std::ofstream(file, std::ios::binary) << "release bytes\n"; }

  // Feeds the bytes through the same hasher a download is streamed through, so verify_file_hash
  // can be tried on matching and changed bytes without reading the file.
  minisign::Hash hash_of(const std::string& bytes) {
    minisign::FileHasher h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
  }
};

TEST_F(Signed, PrehashedSignatureWithItsVersionVerifiesInTextAndBase64Form) {
  std::string text = testing::sign_file(file, testing::test_secret_key(), "version:0.9.0");
  // The manifest carries the signature base64-encoded (see offer), so both the raw text and its
  // base64 form must parse to a signature that verifies.
  for (const std::string& form : {text, testing::base64(text)}) {
    auto sig = minisign::parse_signature(form);
    ASSERT_TRUE(sig) << sig.error();
    // Key and trusted comment are checked apart from the file hash, which lets a bad signature be
    // refused before anything is downloaded.
    EXPECT_TRUE(minisign::check_signature(key, *sig, "0.9.0"));
    EXPECT_TRUE(minisign::verify_file_hash(key, *sig, hash_of("release bytes\n")));
    // Changing one byte of the file gives the hash-mismatch text rather than any other refusal.
    EXPECT_EQ(minisign::verify_file_hash(key, *sig, hash_of("release bytes!\n")).error(),
              "the update's signature does not match the downloaded file");
  }
}

// Each refusal below comes from check_signature alone, which needs no file hash.
TEST_F(Signed, RefusalsBeforeTheFileIsFetched) {
  kv::testing::TempDir keys;
  fs::path other = testing::make_other_key(keys.path);
  struct Case {
    const char* name;
    fs::path secret;
    std::string comment;
    bool legacy;
    std::string offered;
    std::string error;
  } cases[] = {
      {"another key", other, "version:0.9.0", false, "0.9.0", "the update is signed with an unknown key"},
      {"legacy form", testing::test_secret_key(), "version:0.9.0", true, "0.9.0",
       "the update signature is not in the prehashed form"},
      {"older version signed", testing::test_secret_key(), "version:0.8.9", false, "0.9.0",
       "the update's signed version does not match the offered version 0.9.0"},
      {"not byte-equal", testing::test_secret_key(), "version:0.9", false, "0.9.0",
       "the update's signed version does not match the offered version 0.9.0"},
      {"two versions", testing::test_secret_key(), "version:0.9.0 version:0.9.0", false, "0.9.0",
       "the update's signed version does not match the offered version 0.9.0"},
      {"no version", testing::test_secret_key(), "timestamp:1 file:x", false, "0.9.0",
       "the update's signed version does not match the offered version 0.9.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fourth argument picks the legacy, non-prehashed signature form.
    auto sig = minisign::parse_signature(testing::sign_file(file, c.secret, c.comment, c.legacy));
    ASSERT_TRUE(sig);
    // The version token must appear exactly once and equal the offered version byte for byte:
    // "0.9" is refused for "0.9.0", and so are two identical tokens or no token at all.
    EXPECT_EQ(minisign::check_signature(key, *sig, c.offered).error(), c.error);
  }
  // Another token beside the version is fine.
  auto with_time = minisign::parse_signature(testing::sign_file(file, testing::test_secret_key(),
                                                                "timestamp:1\tversion:0.9.0 file:x"));
  // Tokens may be split by a tab or a space, and tokens other than the version are ignored.
  EXPECT_TRUE(minisign::check_signature(key, *with_time, "0.9.0"));
}

TEST_F(Signed, ATrustedCommentChangedAfterSigningIsRefused) {
  std::string text = testing::sign_file(file, testing::test_secret_key(), "version:0.8.9");
  auto at = text.find("version:0.8.9");
  // 13 is the length of "version:0.8.9", so the comment is swapped in place. The signature over
  // the comment then fails, which gives the trusted-comment error instead of a version mismatch.
  text.replace(at, 13, "version:0.9.0");
  auto sig = minisign::parse_signature(text);
  ASSERT_TRUE(sig);
  EXPECT_EQ(minisign::check_signature(key, *sig, "0.9.0").error(),
            "the update's trusted comment is not signed by the update key");
}

TEST(Minisign, MalformedKeysAndSignatures) {
  // A public key is refused when empty, when not base64, or when it is a base64-wrapped key file
  // whose key line is rejected.
  EXPECT_FALSE(minisign::parse_public_key(""));
  EXPECT_FALSE(minisign::parse_public_key("not base64!"));
  EXPECT_FALSE(minisign::parse_public_key(testing::base64("untrusted comment: x\nRWQ=\n")));
  EXPECT_TRUE(minisign::parse_public_key(testing::test_public_key()));
  EXPECT_FALSE(minisign::parse_signature(""));
  // A signature is refused when empty, when in text form with unusable signature lines, or when
  // base64 that does not hold a signature file.
  EXPECT_FALSE(minisign::parse_signature("untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n"));
  EXPECT_FALSE(minisign::parse_signature(testing::base64("hello")));
}

// ---- the client ----

struct UpdaterTest : ::testing::Test {
  // Declared before ca_file: members start up in declaration order, so engine.ca_file() already
  // exists when the environment variable is set.
  StandInEngine engine{StandInEngine::Tls::On};
  kv::testing::TempDir work;
  kv::testing::TempDir install;
  // The installer made by write_installer writes its arguments here;
  // DownloadVerifiesInstallsAndLeavesNoFolder reads them back.
  fs::path record = work.path / "installer-ran.txt";
  // Points the client at the engine's CA for this fixture's lifetime, so the engine's TLS
  // certificate is accepted.
  kv::testing::ScopedEnv ca_file{"KESTRELON_TEST_CA_FILE", engine.ca_file().c_str()};

  UpdaterOptions options(std::vector<std::string> endpoints) {
    UpdaterOptions o;
    o.public_key = testing::test_public_key();
    o.current_version = "0.8.2";
    o.arch = "x86_64";
    o.endpoints = std::move(endpoints);
    // Every request, including the installer download, must carry this header (checked in the
    // endpoint and download tests).
    o.headers = {{"X-KT-Cohort", "00112233aabbccdd"}};
    // The data folder is not created here; download folders appear under it, and leftovers() looks
    // inside it.
    o.work_dir = work.path / "data";
    o.install_dir = install.path;
    return o;
  }

  // An installer serving at /dl/installer and its manifest at /m, signed for `version`.
  std::string offer(const std::string& version, int exit_code = 0, int sleep_seconds = 0,
                    const std::string& signed_version = "") {
    fs::path inst = work.path / "installer.src";
    testing::write_installer(inst, record, exit_code, sleep_seconds);
    // A non-empty signed_version signs a different version than the one the manifest offers.
    std::string sig = testing::sign_file(inst, testing::test_secret_key(),
                                         "version:" + (signed_version.empty() ? version : signed_version));
    // A later answer for the same method and path replaces the earlier one. DownloadRefusals
    // relies on this to serve tampered bytes and then restore the real installer.
    engine.answer("GET", "/dl/installer", Answer(200, kv::testing::read_file(inst)).type("application/octet-stream"));
    // The platform key "linux-x86_64" must match the target and the arch from options, or no
    // download URL would be found.
    nlohmann::json m = {{"version", version},
                        {"notes", "fixes"},
                        {"pub_date", "2025-01-02T03:04:05Z"},
                        {"platforms", {{"linux-x86_64", {{"url", engine.origin() + "/dl/installer"},
                                                         {"signature", testing::base64(sig)}}}}}};
    engine.answer("GET", "/m", Answer(200, m.dump()));
    return engine.origin() + "/m";
  }

  bool leftovers() {
    std::error_code ec;
    // The error_code overloads make a missing data folder read as "no leftovers" instead of
    // throwing.
    return fs::exists(work.path / "data", ec) && !fs::is_empty(work.path / "data", ec);
  }
};

TEST_F(UpdaterTest, BuildRefusesPlainHttpAndBadKeys) {
  // Every endpoint is checked at build time, not only the first; the refused one is named with its
  // user info removed.
  auto o = options({"https://a.example/x", "http://user:pw@b.example/latest.json"});
  EXPECT_EQ(Updater::build(o).error(), "update endpoint http://b.example/latest.json does not use HTTPS");
  o = options({});
  EXPECT_EQ(Updater::build(o).error(), "no update source is configured");
  o = options({"https://a.example/x"});
  o.public_key = "AAAA";
  // A key that does not parse is refused at build time, before any check.
  EXPECT_FALSE(Updater::build(o));
}

// A refused or failing endpoint is named with its placeholders filled in, as it was (or
// would have been) requested: the template's braces mean nothing to whoever reads it.
TEST_F(UpdaterTest, TextsNameTheEndpointWithItsPlaceholdersFilled) {
  struct Case {
    std::string endpoint;
    std::string shown;
  };
  // {{target}} is filled with linux, and {{arch}} and {{current_version}} come from the options.
  // Percent-encoded braces and the upper-case {{ARCH}} are filled as well, and credentials are
  // dropped from the shown text.
  const std::vector<Case> cases = {
      {"http://u.example/agent/update/stable/{{target}}/{{arch}}/{{current_version}}",
       "http://u.example/agent/update/stable/linux/x86_64/0.8.2"},
      {"http://u.example/a/%7B%7Btarget%7D%7D/{{ARCH}}", "http://u.example/a/linux/x86_64"},
      {"http://user:pw@u.example/{{target}}?v={{current_version}}", "http://u.example/linux?v=0.8.2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Updater::build(options({c.endpoint})).error(), "update endpoint " + c.shown + " does not use HTTPS")
        << c.endpoint;
  }
  // A failing request is also named by its filled-in path.
  engine.answer("GET", "/s/linux/x86_64", Answer(503, ""));
  auto u = Updater::build(options({engine.origin() + "/s/{{target}}/{{arch}}"}));
  ASSERT_TRUE(u) << u.error();
  auto r = u->check();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no update endpoint gave a usable answer: update endpoint " + engine.origin() +
                           "/s/linux/x86_64 answered with status 503");
}

TEST_F(UpdaterTest, EndpointsInOrderWithCohortAndFilledPlaceholders) {
  engine.answer("GET", "/a/linux/x86_64/0.8.2", Answer(500, "oops"));
  engine.answer("GET", "/b", Answer(200, "not json"));
  std::string m = offer("0.9.0");
  // The second placeholder is percent-encoded with mixed-case hex, yet it is filled like the plain
  // form.
  auto updater = Updater::build(options({engine.origin() + "/a/{{target}}/%7B%7barch%7D%7D/{{current_version}}",
                                         engine.origin() + "/b", m}));
  ASSERT_TRUE(updater) << updater.error();
  auto found = updater->check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.9.0");
  EXPECT_EQ((*found)->current_version, "0.8.2");
  EXPECT_EQ((*found)->notes, "fixes");
  // pub_date is re-rendered: the hour has no leading zero, the seconds gain a ".0" fraction, and
  // the offset is written as +00:00:00.
  EXPECT_EQ((*found)->pub_date, "2025-01-02 3:04:05.0 +00:00:00");
  auto seen = engine.requests();
  // Three requests: each failing endpoint is asked once, with no retry, and the search stops at
  // the first usable answer.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/a/linux/x86_64/0.8.2");
  EXPECT_EQ(seen[1].path, "/b");
  EXPECT_EQ(seen[2].path, "/m");
  for (const auto& r : seen) EXPECT_EQ(r.header("X-KT-Cohort"), "00112233aabbccdd");
}

TEST_F(UpdaterTest, NoContentOrNoNewerVersionIsNoRelease) {
  engine.answer("GET", "/none", Answer(204, ""));
  engine.answer("GET", "/same", Answer(200, R"({"version":"0.8.2"})"));
  std::string later = offer("0.9.0");
  // 204 decides: the next endpoint is not asked.
  auto a = Updater::build(options({engine.origin() + "/none", later}));
  auto r = a->check();
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // Only /none was asked; offer() itself makes no requests.
  EXPECT_EQ(engine.requests().size(), 1u);
  auto b = Updater::build(options({engine.origin() + "/same", later}));
  r = b->check();
  ASSERT_TRUE(r);
  // An equal version is not newer, so this also yields no release.
  EXPECT_FALSE(*r);
}

TEST_F(UpdaterTest, NoUsableAnswerNamesTheLastCause) {
  engine.answer("GET", "/a", Answer(503, ""));
  engine.answer("GET", "/b", Answer(404, ""));
  auto u = Updater::build(options({engine.origin() + "/a", engine.origin() + "/b"}));
  auto r = u->check();
  ASSERT_FALSE(r);
  // Only the last endpoint's cause is reported; the earlier 503 is dropped.
  EXPECT_EQ(r.error(), "no update endpoint gave a usable answer: update endpoint " + engine.origin() +
                           "/b answered with status 404");
}

TEST_F(UpdaterTest, AnEndpointThatNeverAnswersEndsAtItsLimit) {
  engine.answer("GET", "/slow", Answer(200, R"({"version":"0.9.0"})").after(10s));
  auto o = options({engine.origin() + "/slow"});
  // The answer is held back for 10 s, so only manifest_limit can end the request; the 5 s bound
  // below leaves slack.
  o.manifest_limit = 500ms;
  auto u = Updater::build(o);
  auto started = std::chrono::steady_clock::now();
  auto r = u->check();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  ASSERT_FALSE(r);
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the text comes from the HTTP library
  // and is not pinned.
  EXPECT_EQ(r.error().rfind("no update endpoint gave a usable answer: error sending request for url (" +
                                engine.origin() + "/slow): ",
                            0),
            0u)
      << r.error();
}

TEST_F(UpdaterTest, DownloadVerifiesInstallsAndLeavesNoFolder) {
  auto u = Updater::build(options({offer("0.9.0")}));
  auto release = u->check();
  ASSERT_TRUE(release && *release);
  {
    auto dl = u->download(**release);
    ASSERT_TRUE(dl) << dl.error();
    struct stat st {};
    ASSERT_EQ(::stat(dl->installer().c_str(), &st), 0);
    // The downloaded installer is owner-only: read, write and execute for the owner, nothing for
    // anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(dl->folder().parent_path(), work.path / "data");
    // The inner scope ends here, so dl is destroyed before leftovers() runs, and its folder goes
    // with it.
    EXPECT_TRUE(u->install(*dl));
  }
  EXPECT_EQ(kv::testing::read_file(record), "--install-dir " + install.path.string() + "\n");
  EXPECT_FALSE(leftovers());
  // The download is the last request made, and it carries the cohort header too.
  auto dl_request = engine.requests().back();
  EXPECT_EQ(dl_request.path, "/dl/installer");
  EXPECT_EQ(dl_request.header("X-KT-Cohort"), "00112233aabbccdd");
}

TEST_F(UpdaterTest, DownloadRefusals) {
  auto u = Updater::build(options({offer("0.9.0")}));
  // Assumes check finds the 0.9.0 release; the double dereference unwraps the result and then the
  // optional.
  Release release = **u->check();

  // Tampered bytes: fetched, refused, nothing left.
  engine.answer("GET", "/dl/installer", Answer(200, "#!/bin/sh\nrm -rf ~\n"));
  EXPECT_EQ(u->download(release).error(), "the update's signature does not match the downloaded file");
  EXPECT_FALSE(leftovers());

  // An http download is refused before any request.
  engine.clear_requests();
  Release plain = release;
  plain.url = "http://127.0.0.1:" + std::to_string(engine.port()) + "/dl/installer";
  EXPECT_EQ(u->download(plain).error(), "the update download " + plain.url + " does not use HTTPS");
  EXPECT_TRUE(engine.requests().empty());

  // Over the size cap, counted as the bytes arrive.
  offer("0.9.0");
  auto o = options({engine.origin() + "/m"});
  o.max_bytes = 16;
  auto small = Updater::build(o);
  // The error names the configured cap in bytes.
  EXPECT_EQ(small->download(release).error(), "the update is larger than 16 bytes");
  EXPECT_FALSE(leftovers());

  // A redirect to plain http is not followed.
  engine.answer("GET", "/dl/installer", Answer(302, "").header("Location", plain.url));
  // The exact error text is not pinned here, only that the download fails and leaves no folder.
  auto r = u->download(release);
  ASSERT_FALSE(r);
  EXPECT_FALSE(leftovers());
}

// What a sweep of the data directory removes: only unheld "update-*" folders of ours.
TEST(UpdateFolders, SweepRemovesOnlyFoldersNobodyHolds) {
  kv::testing::TempDir dir;
  kv::testing::TempDir outside;
  // A folder made by make_folder is held by its DownloadedRelease, so the sweep must skip it even
  // though it sits in the same data folder.
  auto made = DownloadedRelease::make_folder(dir.path, "0.9.0");
  ASSERT_TRUE(made) << made.error();
  std::ofstream(made->installer()) << "part of a download";
  fs::create_directories(dir.path / "update-left1" / "sub");
  std::ofstream(dir.path / "update-left1" / "sub" / "installer") << "left by a killed agent";
  fs::create_directories(dir.path / "update-left2");
  fs::create_directories(dir.path / "logs");
  std::ofstream(dir.path / "update.json") << "{}";
  std::ofstream(dir.path / "update-file") << "not a folder";
  fs::create_directories(outside.path / "kept");
  // The symlink is named update-* and points at a real folder elsewhere; the sweep must neither
  // remove it nor follow it.
  fs::create_directory_symlink(outside.path / "kept", dir.path / "update-link");

  auto removed = sweep_update_folders(dir.path);
  // Sorted because the sweep's order follows directory iteration and is not fixed.
  std::sort(removed.begin(), removed.end());
  // Only update-* directories are removed: update-left1 with its nested content, and update-left2
  // while empty. update.json does not have the "update-" prefix, and update-file is a regular
  // file.
  EXPECT_EQ(removed, (std::vector<fs::path>{dir.path / "update-left1", dir.path / "update-left2"}));
  EXPECT_TRUE(fs::exists(made->installer()));
  for (const char* kept : {"logs", "update.json", "update-file", "update-link"}) {
    // symlink_status checks the link itself, so a removed link with a surviving target would still
    // fail here.
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(outside.path / "kept"));

  // Let go of, the folder goes with its holder; and nothing is left for a sweep.
  const fs::path held = made->folder();
  { DownloadedRelease gone = std::move(*made); }
  EXPECT_FALSE(fs::exists(held));
  // Both stray folders are already gone and the held one left with its holder, so a second sweep
  // removes nothing.
  EXPECT_TRUE(sweep_update_folders(dir.path).empty());
}

TEST_F(UpdaterTest, InstallerOutcomes) {
  struct Case {
    int exit_code;
    int sleep_seconds;
    std::string error;
  } cases[] = {{3, 0, "the installer ended with exit code 3"}, {0, 5, "the installer did not finish within 1 s"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Each round re-offers, so /m and /dl/installer serve a freshly signed installer with that
    // case's behaviour.
    auto o = options({offer("0.9.0", c.exit_code, c.sleep_seconds)});
    o.installer_deadline = 1s;
    auto u = Updater::build(o);
    auto dl = u->download(**u->check());
    ASSERT_TRUE(dl);
    EXPECT_EQ(u->install(*dl).error(), c.error);
  }
  // Ended by a signal.
  fs::path inst = work.path / "killer";
  // The script kills its own shell with SIGKILL, whose number is 9.
  std::ofstream(inst) << "#!/bin/sh\nkill -9 $$\n";
  fs::permissions(inst, fs::perms::owner_all);
  std::string sig = testing::sign_file(inst, testing::test_secret_key(), "version:0.9.0");
  engine.answer("GET", "/dl/installer", Answer(200, kv::testing::read_file(inst)));
  // Reuses the /m manifest from the loop above; only the installer bytes and the release's
  // signature change.
  auto u = Updater::build(options({engine.origin() + "/m"}));
  Release release = **u->check();
  // The text-form signature of the new bytes replaces the manifest's signature, so verification
  // covers the killer script.
  release.signature = sig;
  auto dl = u->download(release);
  ASSERT_TRUE(dl) << dl.error();
  EXPECT_EQ(u->install(*dl).error(), "the installer was ended by signal 9");
}

}  // namespace
}  // namespace kv::fleet
