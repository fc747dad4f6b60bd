// Test support for the update tests: releases signed at test time by the `minisign`
// tool (an independent signer) with the committed password-less test key or a key
// made on the spot, and installer programs that record how they were run.
#pragma once

#include <filesystem>
#include <string>

namespace kv::fleet::testing {

// The committed test key pair (never trusted by a build for use).
std::filesystem::path test_secret_key();
std::filesystem::path test_public_key_file();
// The public key as the build setting holds it: the base64 of the .pub file.
std::string test_public_key();

// A fresh key pair in `dir` ("other.key", "other.pub"); answers the secret key's path.
std::filesystem::path make_other_key(const std::filesystem::path& dir);
std::string public_key_of(const std::filesystem::path& pub_file);

// Signs `file` with `secret_key` and `trusted_comment`; `legacy` makes the old
// non-prehashed form. Answers the signature file's text.
std::string sign_file(const std::filesystem::path& file, const std::filesystem::path& secret_key,
                      const std::string& trusted_comment, bool legacy = false);

// An installer program at `path`: it appends its arguments (one line, space-separated)
// to `record`, then ends with `exit_code` (or sleeps for `sleep_seconds` first).
void write_installer(const std::filesystem::path& path, const std::filesystem::path& record, int exit_code = 0,
                     int sleep_seconds = 0);

std::string base64(const std::string& bytes);

}  // namespace kv::fleet::testing
