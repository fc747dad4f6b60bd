/*
 * Test helpers that sign releases by running the minisign tool, turn public key files into the
 * base64 form the build setting holds, and write shell-script installers that log their arguments.
 * The committed keys live under the KV_FLEET_TEST_KEYS directory; extra key pairs and signatures
 * are made on demand. A failing tool run surfaces as runtime_error carrying the tool's output.
 */
#include "kv/fleet/testing/release_signing.h"

#include <sodium.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kv/process.h"
#include "kv/testing/temp_dir.h"

namespace kv::fleet::testing {
namespace fs = std::filesystem;

fs::path test_secret_key() { return fs::path(KV_FLEET_TEST_KEYS) / "test-release.key"; }
fs::path test_public_key_file() { return fs::path(KV_FLEET_TEST_KEYS) / "test-release.pub"; }


std::string base64(const std::string& bytes) {
  // Answers an empty string when libsodium cannot be initialised.
  if (sodium_init() < 0) return {};
  // The encoded length counts a terminating NUL, which is trimmed below: 3 input bytes give a
  // 5-byte buffer, 4 characters plus NUL, so 4 characters are returned.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string public_key_of(const fs::path& pub_file) { return base64(kv::testing::read_file(pub_file)); }
std::string test_public_key() { return public_key_of(test_public_key_file()); }

fs::path make_other_key(const fs::path& dir) {
  // -W makes a key without a password and -f overwrites an existing pair, so repeated calls on one
  // directory succeed.
  auto r = process::run_hidden("/usr/bin/minisign", {"-G", "-W", "-f", "-p", (dir / "other.pub").string(), "-s",
                                                     (dir / "other.key").string()});
  if (!r.success) throw std::runtime_error("minisign -G failed: " + r.output);
  return dir / "other.key";
}

std::string sign_file(const fs::path& file, const fs::path& secret_key, const std::string& trusted_comment,
                      bool legacy) {
  // The signature is written next to the file and removed once read, so only its text is left.
  fs::path sig = file.string() + ".minisig";
  std::vector<std::string> args = {"-S", "-s", secret_key.string(), "-m", file.string(), "-x", sig.string(),
                                   "-t", trusted_comment};
  // -l selects the legacy, non-prehashed signature form.
  if (legacy) args.push_back("-l");
  auto r = process::run_hidden("/usr/bin/minisign", args);
  if (!r.success) throw std::runtime_error("minisign -S failed: " + r.output);
  std::string text = kv::testing::read_file(sig);
  fs::remove(sig);
  return text;
}

void write_installer(const fs::path& path, const fs::path& record, int exit_code, int sleep_seconds) {
  std::ofstream out(path, std::ios::binary);
  // Each run appends its arguments, joined by spaces, as one line to the record file.
  out << "#!/bin/sh\n"
      << "echo \"$*\" >> '" << record.string() << "'\n";
  if (sleep_seconds > 0) out << "sleep " << sleep_seconds << "\n";
  out << "exit " << exit_code << "\n";
  out.close();
  // owner_all lets the owner execute the script.
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace kv::fleet::testing
